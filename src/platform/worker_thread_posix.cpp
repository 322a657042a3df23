#include "platform/worker_thread.h"

#include "platform/monotonic.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace platform {

namespace {
std::atomic<int> alive{0};

// Workers are joinable, so an unload can wait until each has really returned from the code
// below. Each has a slot, taken before it starts; it marks the slot as it leaves, and the
// first export that looks for ended workers afterwards joins it (reap_ended_workers), so no
// ended thread waits for the next start to be joined. Whoever moves a slot from ended to
// joining is the one who joins it.
enum SlotState : int { slot_free, slot_running, slot_ended, slot_joining };
constexpr int max_tracked = 16;
struct Slot {
    std::atomic<int> state{slot_free};
    std::atomic<pthread_t> thread{0};
};
Slot slots[max_tracked];
std::atomic<int> ended_unjoined{0};  // slots in slot_ended

Slot* take_slot() {
    for (auto& slot : slots) {
        int free = slot_free;
        if (slot.state.compare_exchange_strong(free, slot_running)) return &slot;
    }
    return nullptr;  // more workers than slots: that one is detached, only the count covers it
}

void free_slot(Slot& slot) {
    slot.thread.store(0);
    slot.state.store(slot_free);
}

// Joins the slot's worker once it has left its entry; `wait` joins it however long it takes to
// return (a few instructions), else one not returned yet is left for the next call.
void join_slot(Slot& slot, bool wait) {
    int ended = slot_ended;
    if (!slot.state.compare_exchange_strong(ended, slot_joining)) return;
    pthread_t thread = slot.thread.load();
    int joined = wait ? pthread_join(thread, nullptr) : pthread_tryjoin_np(thread, nullptr);
    if (joined != 0) {
        slot.state.store(slot_ended);
        return;
    }
    ended_unjoined.fetch_sub(1);
    free_slot(slot);
}

void join_ended() {
    for (auto& slot : slots) join_slot(slot, false);
}

struct Start {
    WorkerEntry entry;
    void* arg;
    Slot* slot;
};

void* trampoline(void* raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    if (start.slot) {
        // The starter stores the thread in the slot as pthread_create returns: wait for that
        // gap, so that the one who joins finds the thread.
        while (start.slot->thread.load() == 0) sched_yield();
        ended_unjoined.fetch_add(1);
        start.slot->state.store(slot_ended);
    }
    // Returning, not pthread_exit: that would unwind through this frame under the loader's
    // lock, after an unload may have unmapped it.
    alive.fetch_sub(1);
    return nullptr;
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    join_ended();
    Slot* slot = take_slot();
    Start* start = new (std::nothrow) Start{entry, arg, slot};
    if (!start) {
        if (slot) free_slot(*slot);
        return false;
    }
    alive.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, trampoline, start) != 0) {
        alive.fetch_sub(1);
        delete start;
        if (slot) free_slot(*slot);
        return false;
    }
    if (slot) slot->thread.store(thread);
    else
        pthread_detach(thread);
    return true;
}

void reap_ended_workers() {
    if (ended_unjoined.load() > 0) join_ended();
}

namespace {
// True once every worker has left entry() and returned from the thread, within timeout_ms.
bool wait_for_workers(int timeout_ms) {
    // by the elapsed time, as on Windows, where a sleep lasts a timer tick
    const std::int64_t give_up = monotonic_ms() + timeout_ms;
    while (alive.load() > 0 && monotonic_ms() < give_up) pause_ms(5);
    if (alive.load() > 0) return false;
    // Every worker has left entry(): each slot is ended, being joined by a caller of
    // reap_ended_workers, or being taken or given back by a start. This is short.
    for (auto& slot : slots) {
        for (int state = slot.state.load(); state != slot_free; state = slot.state.load()) {
            if (state == slot_ended) join_slot(slot, true);
            else if (alive.load() > 0)
                return false;  // a start came meanwhile
            else
                sched_yield();
        }
    }
    return true;
}

}  // namespace

void leave_no_worker_inside(int patience_ms) {
    // The unload holds the dynamic loader's lock, which a worker does not need to leave: waiting
    // on is safe, and unmapping code under a thread is not.
    if (wait_for_workers(patience_ms)) return;
    while (!wait_for_workers(1000)) {
    }
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
