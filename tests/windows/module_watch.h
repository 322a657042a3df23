/* What a Windows test host sees of the library's presence: this process's threads, whether the
 * DLL is still mapped, and the wait until it has left. Included by the unload programs. */
#pragma once

#include <windows.h>

/* After windows.h, whose types it uses. */
#include <tlhelp32.h>

/* The threads of this process, as the system counts them. */
static int thread_count(void) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snap);
    return count;
}

/* Whether the module loaded at `m` is still mapped in this process (taking no reference). */
static int still_loaded(HMODULE m) {
    HMODULE found = NULL;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              (LPCSTR)m, &found) &&
           found == m;
}

/* Waits up to ms for the module at `m` to leave the process and the thread count to fall back
 * to threads_before; the milliseconds that took, or -1. */
static long wait_gone(HMODULE m, int threads_before, int ms) {
    DWORD started = GetTickCount();
    while (still_loaded(m) || thread_count() > threads_before) {
        if (GetTickCount() - started > (DWORD)ms) return -1;
        Sleep(10);
    }
    return (long)(GetTickCount() - started);
}
