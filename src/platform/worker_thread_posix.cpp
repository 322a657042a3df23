#include "platform/worker_thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace {
std::atomic<int> alive{0};

// Workers are joinable, so an unload can wait until each has really returned from the code
// below; those that ended meanwhile are joined as the next worker starts.
constexpr int max_tracked = 16;
std::atomic<pthread_t> tracked[max_tracked];

void track(pthread_t thread) {
    for (auto& slot : tracked) {
        pthread_t none = 0;
        if (slot.compare_exchange_strong(none, thread)) return;
    }
    pthread_detach(thread);  // more workers than slots: only the count covers this one
}

void join_ended() {
    for (auto& slot : tracked) {
        pthread_t thread = slot.exchange(0);
        if (thread == 0) continue;
        if (pthread_tryjoin_np(thread, nullptr) != 0) track(thread);  // still at work
    }
}

struct Start {
    WorkerEntry entry;
    void* arg;
};

void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    // Returning, not pthread_exit: that would unwind through this frame under the loader's
    // lock, after an unload may have unmapped it.
    alive.fetch_sub(1);
    return nullptr;
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    join_ended();
    Start* start = new (std::nothrow) Start{entry, arg};
    if (!start) return false;
    alive.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, trampoline, start) != 0) {
        alive.fetch_sub(1);
        delete start;
        return false;
    }
    track(thread);
    return true;
}

bool wait_for_workers(int timeout_ms) {
    for (int waited = 0; alive.load() > 0 && waited < timeout_ms; waited += 5) pause_ms(5);
    if (alive.load() > 0) return false;
    for (auto& slot : tracked) {
        pthread_t thread = slot.exchange(0);
        if (thread != 0) pthread_join(thread, nullptr);  // it has left entry(): this is short
    }
    return true;
}

bool leave_no_worker_inside(int patience_ms) {
    // The unload holds the dynamic loader's lock, which a worker does not need to leave: waiting
    // on is safe, and unmapping code under a thread is not.
    if (wait_for_workers(patience_ms)) return true;
    while (!wait_for_workers(1000)) {
    }
    return true;
}

int workers_alive() { return alive.load(); }

void pause_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
