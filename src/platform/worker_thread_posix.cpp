#include "platform/worker_thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace {
std::atomic<int> alive{0};

struct Start {
    WorkerEntry entry;
    void* arg;
};

void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    // Only this function's return is left once the count drops; an unload waits a moment
    // for it. (pthread_exit would unwind through this frame, under the loader's lock, after
    // an unload may have unmapped it.)
    alive.fetch_sub(1);
    return nullptr;
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    Start* start = new (std::nothrow) Start{entry, arg};
    if (!start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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

void pause_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
