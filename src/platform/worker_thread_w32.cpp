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

void pause_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}
