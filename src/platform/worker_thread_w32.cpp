#include "platform/worker_thread.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "platform/monotonic.h"

namespace {
std::atomic<int> alive{0};

// A new thread runs only once the system has announced it to every module, under the loader's
// lock: started while another thread holds that lock (an unload, a DllMain), it cannot begin.
// start_worker therefore returns only once the thread has entered, and ends one that cannot.
constexpr DWORD entry_patience_ms = 5000;

enum : int { pending = 0, entered = 1, abandoned = 2 };

// A worker as the unload sees it: its thread, and the event it sets as it leaves.
struct Worker {
    std::atomic<bool> taken{false};  // claimed by a start (two hosts' threads may start at once)
    std::atomic<HANDLE> thread{nullptr};
    std::atomic<HANDLE> left{nullptr};
};

struct Start {
    WorkerEntry entry;
    void* arg;
    HANDLE entered_event;
    HANDLE left_event;
    std::atomic<int> stage{pending};
};

// Two activities at most run at once; a start finds a free slot among the ended ones.
constexpr int max_workers = 16;
Worker workers[max_workers];

void close_slot(Worker& w) {
    HANDLE thread = w.thread.exchange(nullptr);
    HANDLE left = w.left.exchange(nullptr);
    if (thread) CloseHandle(thread);
    if (left) CloseHandle(left);
    if (thread || left) w.taken.store(false);
}

bool has_left(const Worker& w) {
    HANDLE left = w.left.load();
    return left && WaitForSingleObject(left, 0) == WAIT_OBJECT_0;
}

void forget_left() {
    for (auto& w : workers)
        if (has_left(w)) close_slot(w);
}

Worker* claim_slot() {
    for (auto& w : workers) {
        bool free = false;
        if (w.taken.compare_exchange_strong(free, true)) return &w;
    }
    return nullptr;
}

// The worker's last step. The announcement and the exit are made by the system: ExitThread is
// queued as an APC to this thread, and SignalObjectAndWait sets the event and enters an alertable
// wait in one call, in which the APC runs. The wait never returns here, so no instruction of this
// module runs once the event is set, and the module may be unmapped from then on (the exit itself
// may wait for the loader's lock, which the unload holds).
[[noreturn]] void announce_and_exit(HANDLE left_event) {
    QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(&ExitThread)), GetCurrentThread(), 0);
    // GetCurrentThread() as the object waited on: never signalled while the thread runs, never closed.
    SignalObjectAndWait(left_event, GetCurrentThread(), INFINITE, TRUE);
    ExitThread(0);  // only if the APC could not be queued: the event is set, a few instructions remain
}

DWORD WINAPI trampoline(LPVOID raw) {
    Start* start = static_cast<Start*>(raw);
    WorkerEntry entry = start->entry;
    void* arg = start->arg;
    HANDLE left_event = start->left_event;
    int expected = pending;
    if (!start->stage.compare_exchange_strong(expected, entered)) ExitThread(0);  // given up on
    SetEvent(start->entered_event);  // the last touch of *start: the starter frees it
    entry(arg);
    alive.fetch_sub(1);
    announce_and_exit(left_event);
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    forget_left();
    Worker* slot = claim_slot();
    if (!slot) return false;
    Start* start = new (std::nothrow) Start{entry, arg, nullptr, nullptr};
    if (!start) {
        slot->taken.store(false);
        return false;
    }
    start->entered_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    start->left_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!start->entered_event || !start->left_event) {
        if (start->entered_event) CloseHandle(start->entered_event);
        if (start->left_event) CloseHandle(start->left_event);
        delete start;
        slot->taken.store(false);
        return false;
    }
    HANDLE left_event = start->left_event;
    alive.fetch_add(1);
    HANDLE thread = CreateThread(nullptr, 0, trampoline, start, 0, nullptr);
    bool ok = thread != nullptr;
    if (ok && WaitForSingleObject(start->entered_event, entry_patience_ms) != WAIT_OBJECT_0) {
        int expected = pending;
        if (start->stage.compare_exchange_strong(expected, abandoned)) {
            // It never ran our code beyond the first instructions: end it, and wait for that.
            TerminateThread(thread, 0);
            WaitForSingleObject(thread, 1000);
            ok = false;
        } else {
            WaitForSingleObject(start->entered_event, INFINITE);  // it entered just now
        }
    }
    CloseHandle(start->entered_event);
    delete start;
    if (!ok) {
        alive.fetch_sub(1);
        if (thread) CloseHandle(thread);
        CloseHandle(left_event);
        slot->taken.store(false);
        return false;
    }
    // The thread first: a start that sees the event set closes both.
    slot->thread.store(thread);
    slot->left.store(left_event);
    return true;
}

int workers_alive() { return alive.load(); }

bool wait_for_workers(int timeout_ms) {
    // By the elapsed time: a sleep lasts at least a timer tick, so counting sleeps would stretch
    // the patience. The announcement is the event, set by the system after the worker's last
    // instruction here; its thread may still be ending (under an unload, it waits for the
    // loader's lock) and needs nothing of the module for that.
    const std::int64_t give_up = monotonic_ms() + timeout_ms;
    for (;;) {
        bool all_left = true;
        for (auto& w : workers)
            if (w.left.load() && !has_left(w)) all_left = false;
        if (all_left && alive.load() == 0) return true;
        std::int64_t left_ms = give_up - monotonic_ms();
        if (left_ms <= 0) return false;
        Sleep(left_ms < 5 ? static_cast<DWORD>(left_ms) : 5);
    }
}

bool leave_no_worker_inside(int patience_ms) {
    bool all_left = wait_for_workers(patience_ms);
    for (auto& w : workers) {
        HANDLE thread = w.thread.load();
        if (!thread) continue;
        if (!has_left(w) && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            // Still inside after the stop: the unload cannot wait on under the loader's lock, and
            // unmapping code under a running thread would crash the host. The thread is ended,
            // which needs no lock, and waited for.
            TerminateThread(thread, 0);
            WaitForSingleObject(thread, 1000);
        }
        close_slot(w);
    }
    return all_left;
}

// A thread's handle is closed as the next worker starts, or at unload; an ended thread holds
// nothing else.
void reap_ended_workers() {}

void pause_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}
