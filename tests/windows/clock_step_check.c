/* The update's timings while the wall clock steps: the DLL's imports of the wall clock
 * (GetSystemTimeAsFileTime, and GetSystemTimePreciseAsFileTime as found by GetProcAddress) are
 * patched to add an offset, and the offset jumps by a given number of seconds 300 ms after
 * start_update, inside the 1000 ms pause after the echoed "A". The far end of the port (the
 * driver, clock_step_wine.py) measures that pause.
 *   clock_step_check.exe <dll path> <com number> <loader image path> <step seconds>
 * Prints "clock step: N s applied (NN-bit, K imports patched)" and the update's final state. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "import_patch.h"

typedef int(__cdecl *void_fn)(void);
typedef int(__cdecl *int_fn)(int);
typedef int(__cdecl *update_fn)(const char *, const char *);
typedef void(WINAPI *filetime_fn)(LPFILETIME);
typedef FARPROC(WINAPI *proc_address_fn)(HMODULE, LPCSTR);

/* The step, in seconds; read by the DLL's threads through the hooks. */
static volatile LONG offset_seconds = 0;
static filetime_fn real_system_time = NULL;
static filetime_fn real_precise_time = NULL;
static proc_address_fn real_proc_address = NULL;

static void shifted(LPFILETIME ft) {
    ULARGE_INTEGER t;
    t.LowPart = ft->dwLowDateTime;
    t.HighPart = ft->dwHighDateTime;
    t.QuadPart += (ULONGLONG)((LONGLONG)offset_seconds * 10000000LL);
    ft->dwLowDateTime = t.LowPart;
    ft->dwHighDateTime = t.HighPart;
}

static void WINAPI stepped_system_time(LPFILETIME ft) {
    real_system_time(ft);
    shifted(ft);
}

static void WINAPI stepped_precise_time(LPFILETIME ft) {
    real_precise_time(ft);
    shifted(ft);
}

static FARPROC WINAPI stepped_proc_address(HMODULE m, LPCSTR name) {
    FARPROC found = real_proc_address(m, name);
    if (found && HIWORD((ULONG_PTR)name) != 0 && strcmp(name, "GetSystemTimePreciseAsFileTime") == 0) {
        real_precise_time = (filetime_fn)(void (*)(void))found;
        return (FARPROC)(void (*)(void))stepped_precise_time;
    }
    return found;
}

/* The hooks above in place of the DLL's imports of the wall clock and of GetProcAddress. */
static ULONG_PTR stepped_hook(const char *name, ULONG_PTR current) {
    if (strcmp(name, "GetSystemTimeAsFileTime") == 0) {
        real_system_time = (filetime_fn)current;
        return (ULONG_PTR)stepped_system_time;
    }
    if (strcmp(name, "GetSystemTimePreciseAsFileTime") == 0) {
        real_precise_time = (filetime_fn)current;
        return (ULONG_PTR)stepped_precise_time;
    }
    if (strcmp(name, "GetProcAddress") == 0) {
        real_proc_address = (proc_address_fn)current;
        return (ULONG_PTR)stepped_proc_address;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        printf("usage: clock_step_check <dll> <com> <loader image> <step seconds>\n");
        return 2;
    }
    HMODULE m = LoadLibraryA(argv[1]);
    if (!m) {
        printf("FAILED: LoadLibrary\n");
        return 1;
    }
    int patched = patch_imports(m, stepped_hook);
    if (patched == 0) {
        printf("FAILED: no import of the wall clock or of GetProcAddress to patch\n");
        return 1;
    }
    int_fn open_comx = (int_fn)need(m, "open_comx");
    update_fn start_update = (update_fn)need(m, "start_update");
    void_fn stop_update = (void_fn)need(m, "stop_update");
    void_fn update_state = (void_fn)need(m, "update_state");
    if (open_comx(atoi(argv[2])) != 0 || start_update(argv[3], argv[3]) != 0) {
        printf("FAILED: the update did not start\n");
        return 1;
    }
    Sleep(300);
    InterlockedExchange(&offset_seconds, atol(argv[4]));
    printf("clock step: %ld s applied (%d-bit, %d imports patched)\n", (long)offset_seconds, (int)(sizeof(void *) * 8),
           patched);
    fflush(stdout);
    Sleep(2500);
    stop_update();
    int state = update_state();
    for (int waited = 0; state > 0 && state < 5 && waited < 30000; waited += 20) {
        Sleep(20);
        state = update_state();
    }
    printf("final state %d\n", state);
    fflush(stdout);
    FreeLibrary(m);
    return 0;
}
