/*
 * Runs workers on detached threads and notes where their writes fall in one global order.
 * start_worker counts a thread and starts trampoline on it, __wrap_write numbers its writes, and
 * trampoline files the span once the entry returns. The span being built is thread-local; the
 * finished ones share a mutex.
 */
#include "stress_workers.h"

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/worker_thread.h"

extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);

namespace {
std::atomic<int> alive{0};
std::atomic<std::uint64_t> sequence{1};
std::mutex spans_mutex;
std::vector<WorkerSpan> spans;

thread_local bool is_worker = false;
thread_local WorkerSpan current{false, 0, 0};

struct Start {
    WorkerEntry entry;
    void* arg;
};

void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    is_worker = true;
    current = WorkerSpan{start.arg != nullptr, 0, 0};  // the update thread gets its job, the exercise nothing
    start.entry(start.arg);
    {
        std::lock_guard<std::mutex> lock(spans_mutex);
        spans.push_back(current);
    }
    // After the push, so a count of zero means the spans are filed.
    alive.fetch_sub(1);
    return nullptr;
}
}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    if (!is_worker) return __real_write(fd, buf, n);
    // Numbers are taken before and after the write: a lone worker's first two writes use 1 to 4,
    // giving first 1, last 4.
    std::uint64_t before = sequence.fetch_add(1);
    if (current.first == 0) current.first = before;
    ssize_t r = __real_write(fd, buf, n);
    current.last = sequence.fetch_add(1);
    return r;
}

std::vector<WorkerSpan> ended_worker_spans() {
    std::lock_guard<std::mutex> lock(spans_mutex);
    return spans;
}

bool start_worker(WorkerEntry entry, void* arg) {
    Start* start = new (std::nothrow) Start{entry, arg};
    if (!start) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Counted before the thread exists, or a quick worker could take the count below zero.
    alive.fetch_add(1);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        alive.fetch_sub(1);
        delete start;
        return false;
    }
    return true;
}

int workers_alive() { return alive.load(); }

bool wait_for_workers(int timeout_ms) {
    // pause_ms(50) sleeps 5 ms, hence the step.
    for (int waited = 0; alive.load() > 0 && waited < timeout_ms; waited += 5) pause_ms(50);
    return alive.load() == 0;
}

bool leave_no_worker_inside(int patience_ms) {
    while (!wait_for_workers(patience_ms)) {
    }
    return true;
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    ms = ms >= 10 ? ms / 10 : 1;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // After a signal, left holds the remaining time, so only that is slept.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
