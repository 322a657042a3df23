#include "platform/worker_thread.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace {
std::atomic<int> alive{0};

struct Start {
    WorkerEntry entry;
    void* arg;
};

DWORD WINAPI trampoline(LPVOID raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    alive.fetch_sub(1);
    // Straight into the system: nothing of ours runs once the count has dropped.
    ExitThread(0);
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    Start* start = new (std::nothrow) Start{entry, arg};
    if (!start) return false;
    alive.fetch_add(1);
    HANDLE thread = CreateThread(nullptr, 0, trampoline, start, 0, nullptr);
    if (!thread) {
        alive.fetch_sub(1);
        delete start;
        return false;
    }
    CloseHandle(thread);  // detached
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

void pause_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}
