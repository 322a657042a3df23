#include "platform/worker_thread.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace {
std::atomic<int> alive{0};

// A new thread runs only once the system has announced it to every module, under the loader's
// lock: started while another thread holds that lock (an unload, a DllMain), it cannot begin.
// start_worker therefore returns only once the thread has entered, and ends one that cannot.
constexpr DWORD entry_patience_ms = 5000;

enum : int { pending = 0, entered = 1, abandoned = 2 };

struct Start {
    WorkerEntry entry;
    void* arg;
    HANDLE entered_event;
    std::atomic<int> stage{pending};
};

// The workers' handles, so an unload can end one that does not leave in time.
constexpr int max_tracked = 16;
std::atomic<HANDLE> tracked[max_tracked];

void track(HANDLE thread) {
    for (auto& slot : tracked) {
        HANDLE none = nullptr;
        if (slot.compare_exchange_strong(none, thread)) return;
    }
    CloseHandle(thread);  // more workers than slots: only the count covers this one
}

void forget_ended() {
    for (auto& slot : tracked) {
        HANDLE thread = slot.load();
        if (thread && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 && slot.compare_exchange_strong(thread, nullptr))
            CloseHandle(thread);
    }
}

DWORD WINAPI trampoline(LPVOID raw) {
    Start* start = static_cast<Start*>(raw);
    WorkerEntry entry = start->entry;
    void* arg = start->arg;
    int expected = pending;
    if (!start->stage.compare_exchange_strong(expected, entered)) ExitThread(0);  // given up on
    SetEvent(start->entered_event);  // the last touch of *start: the starter frees it
    entry(arg);
    alive.fetch_sub(1);
    // Straight into the system: nothing of ours runs once the count has dropped.
    ExitThread(0);
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    forget_ended();
    Start* start = new (std::nothrow) Start{entry, arg, nullptr};
    if (!start) return false;
    start->entered_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!start->entered_event) {
        delete start;
        return false;
    }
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
        return false;
    }
    track(thread);
    return true;
}

int workers_alive() { return alive.load(); }

bool wait_for_workers(int timeout_ms) {
    bool had_workers = alive.load() > 0;
    for (int waited = 0; alive.load() > 0 && waited < timeout_ms; waited += 5) Sleep(5);
    if (alive.load() > 0) return false;
    // A worker that has just dropped the count is one call from ExitThread. (It cannot be
    // waited for by its handle here: an unload runs under the loader's lock, which a thread
    // needs to end.)
    if (had_workers) Sleep(20);
    return true;
}

bool leave_no_worker_inside(int patience_ms) {
    if (wait_for_workers(patience_ms)) return true;
    // Still inside after the stop: the unload cannot wait on under the loader's lock, and
    // unmapping code under a running thread would crash the host. The thread is ended.
    for (auto& slot : tracked) {
        HANDLE thread = slot.exchange(nullptr);
        if (!thread) continue;
        if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) TerminateThread(thread, 0);
        CloseHandle(thread);
    }
    Sleep(20);
    return false;
}

// A thread's handle is closed as the next worker starts, or at unload; an ended thread holds
// nothing else.
void reap_ended_workers() {}

void pause_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}
