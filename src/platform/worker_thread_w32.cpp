#include "platform/worker_thread.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {

struct Start {
    WorkerEntry entry;
    void* arg;
    HMODULE module;  // the reference this thread holds on the library
};

// The worker holds a reference on the module from before its thread exists until the system has
// taken it back, after the thread's last instruction here: a FreeLibrary by the host meanwhile
// only drops the host's own reference, and the module stays mapped under the thread. The last
// reference to go, the host's or a worker's, unloads the library; when that is the worker's,
// the system runs the unload notification on this thread and ends the thread without returning.
DWORD WINAPI trampoline(LPVOID raw) {
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    FreeLibraryAndExitThread(start.module, 0);
}
}  // namespace

bool start_worker(WorkerEntry entry, void* arg) {
    // Taken on the starting thread, which runs the library's code and so holds a reference
    // (the host's) that cannot go meanwhile.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&trampoline), &module))
        return false;
    Start* start = new (std::nothrow) Start{entry, arg, module};
    if (!start) {
        FreeLibrary(module);
        return false;
    }
    // The thread may begin only later (a thread begins under the loader's lock, which another
    // thread may hold): nothing waits for that, the reference keeps the code it will run.
    HANDLE thread = CreateThread(nullptr, 0, trampoline, start, 0, nullptr);
    if (!thread) {
        delete start;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);  // detached: the module reference, not the handle, guards the unload
    return true;
}

// An ended thread holds nothing the library must give back.
void reap_ended_workers() {}

// The unload notification comes only once every worker's reference has gone, that is once every
// worker has left the library's code: there is nothing to wait for, and nothing is ended.
void leave_no_worker_inside(int) {}

void pause_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
