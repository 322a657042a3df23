/* Unloading the DLL while a worker runs: FreeLibrary during the exercise and during an update,
 * also at once after the start, returns at once and does not crash the host. Each worker holds
 * the module, so the library stays while it runs: an update goes on to its end (on this silent
 * line, its first echo's time-out) and the library then leaves; the exercise goes on until a host
 * that loads the DLL again (and finds the same library) stops it. Once the library has left, no
 * thread of it is behind and a new LoadLibrary finds a fresh library.
 *   unload_check.exe <dll path> <com number> <loader image path>
 * Prints "unload under a worker: ok (NN-bit)" when every case passed.
 * Also: a worker held in its exit by the loader's lock (taken by this host), after it left the
 * DLL's code, while the host unloads; and the process's handle count over many rounds.
 *   unload_check.exe --exit-during exercise|update <dll path> <com number> <loader image path>
 * starts the activity and returns from main while it runs, after printing "returning from main". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "import_patch.h"
#include "module_watch.h"

typedef int(__cdecl *void_fn)(void);
typedef int(__cdecl *int_fn)(int);
typedef int(__cdecl *update_fn)(const char *, const char *);

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        ++failures;
        printf("FAILED: %s\n", what);
    }
    fflush(stdout);
}

/* FreeLibrary waits for nothing: the bound is the machine's noise, not a wait. */
#define FREE_LIMIT_MS 250
/* The library leaves once its stopped worker has ended, or an update on this silent line has
 * failed by itself (about half a second): loosely, on a shared machine. */
#define LEAVE_LIMIT_MS 5000

static DWORD timed_free(HMODULE m) {
    DWORD started = GetTickCount();
    check(FreeLibrary(m) != 0, "FreeLibrary");
    return GetTickCount() - started;
}

/* The host loads the DLL again (finding the library of `m` while a worker holds it), stops what
 * runs and lets it go; how long the library then took to leave, or -1. */
static long stop_and_leave(const char *dll, HMODULE m, int threads_before) {
    HMODULE again = LoadLibraryA(dll);
    check(again != NULL, "LoadLibrary again");
    if (!again) return -1;
    ((void_fn)need(again, "stop_test"))();
    check(FreeLibrary(again) != 0, "FreeLibrary after the stop");
    return wait_gone(m, threads_before, LEAVE_LIMIT_MS);
}

/* FreeLibrary at once after a start, round after round (the thread may not have begun): it
 * returns at once; after a stop the library leaves, with no thread behind. */
static void run_immediate_rounds(const char *dll, int com, const char *loader, int update, const char *name) {
    int baseline = thread_count();
    DWORD longest = 0;
    for (int round = 0; round < 5; ++round) {
        HMODULE m = LoadLibraryA(dll);
        check(m != NULL, "LoadLibrary");
        if (!m) return;
        int_fn open_comx = (int_fn)need(m, "open_comx");
        void_fn start_test = (void_fn)need(m, "start_test");
        update_fn start_update = (update_fn)need(m, "start_update");
        open_comx(com);
        int started = update ? start_update(loader, loader) : start_test();
        DWORD took = timed_free(m);
        check(started == 0, "the start");
        if (took > longest) longest = took;
        if (stop_and_leave(dll, m, baseline) < 0) {
            printf("FAILED: %s: the library or a thread of it is still there %d ms after the stop\n", name,
                   LEAVE_LIMIT_MS);
            ++failures;
        }
    }
    printf("%s: FreeLibrary took at most %lu ms\n", name, (unsigned long)longest);
    check(longest < FREE_LIMIT_MS, "FreeLibrary at once after a start returned at once");
}

/* The host returns from main while the activity runs: the process must end soon. */
static int exit_during(const char *what, const char *dll, int com, const char *loader) {
    HMODULE m = LoadLibraryA(dll);
    if (!m) {
        printf("FAILED: LoadLibrary\n");
        return 1;
    }
    int_fn open_comx = (int_fn)need(m, "open_comx");
    void_fn start_test = (void_fn)need(m, "start_test");
    update_fn start_update = (update_fn)need(m, "start_update");
    open_comx(com);
    int started = strcmp(what, "update") == 0 ? start_update(loader, loader) : start_test();
    if (started != 0) {
        printf("FAILED: the start was refused\n");
        return 1;
    }
    Sleep(400); /* at work: passes on the line, or an update in its first pause */
    printf("returning from main\n");
    fflush(stdout);
    return 0;
}

/* One case: load, open the port, start a worker, unload under it; the library stays while the
 * worker runs (the exercise until a reloading host stops it), then leaves; a load after that
 * finds a fresh library. */
static void run_case(const char *dll, int com, const char *loader, int update, const char *name) {
    int threads = thread_count();
    HMODULE m = LoadLibraryA(dll);
    check(m != NULL, "LoadLibrary");
    if (!m) return;
    int_fn open_comx = (int_fn)need(m, "open_comx");
    void_fn start_test = (void_fn)need(m, "start_test");
    update_fn start_update = (update_fn)need(m, "start_update");
    check(open_comx(com) == 0, "open_comx");
    if (update) check(start_update(loader, loader) == 0, "start_update");
    else
        check(start_test() == 0, "start_test");
    Sleep(300); /* the worker is at work: passes on the line, or waiting for an echo */
    DWORD took = timed_free(m);
    printf("%s: FreeLibrary took %lu ms\n", name, (unsigned long)took);
    check(took < FREE_LIMIT_MS, "FreeLibrary returned at once");
    long left;
    if (update) {
        left = wait_gone(m, threads, LEAVE_LIMIT_MS); /* the update fails by itself on the silent line */
    } else {
        check(still_loaded(m), "the library stays while the exercise runs");
        HMODULE again = LoadLibraryA(dll);
        check(again == m, "a new LoadLibrary finds the same library");
        check(again && ((void_fn)need(again, "start_test"))() == -1, "with the exercise still at work");
        if (again) FreeLibrary(again);
        left = stop_and_leave(dll, m, threads);
    }
    printf("%s: the library left %ld ms after %s\n", name, left, update ? "FreeLibrary" : "the stop");
    check(left >= 0, "the library left, with no thread of it behind");

    m = LoadLibraryA(dll);
    check(m != NULL, "LoadLibrary again");
    if (!m) return;
    void_fn update_state = (void_fn)need(m, "update_state");
    void_fn close_comx = (void_fn)need(m, "close_comx");
    int_fn portscan = (int_fn)need(m, "portscan");
    int_fn reopen = (int_fn)need(m, "open_comx");
    check(update_state() == 0, "a fresh library after the reload");
    check(close_comx() == -1, "no port open after the reload");
    check(portscan(com) == com || portscan(com) == -1, "portscan answers");
    check(reopen(com) == 0, "the port opens again");
    close_comx();
    FreeLibrary(m);
}

/* The ids of this process's threads, up to max; the count. */
static int thread_ids(DWORD *ids, int max) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more && count < max; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self) ids[count++] = entry.th32ThreadID;
    CloseHandle(snap);
    return count;
}

static int has_id(const DWORD *ids, int n, DWORD id) {
    for (int i = 0; i < n; ++i)
        if (ids[i] == id) return 1;
    return 0;
}

typedef LONG(NTAPI *lock_loader_fn)(ULONG flags, ULONG *state, ULONG_PTR *cookie);
typedef LONG(NTAPI *unlock_loader_fn)(ULONG flags, ULONG_PTR cookie);

/* The exercise is stopped while this host holds the loader's lock: its worker leaves the DLL's
 * code and gives its module reference back in FreeLibraryAndExitThread, which waits for the lock.
 * The host unloads the DLL meanwhile, then lets the lock go: FreeLibrary returns at once (only the
 * host's reference goes), the worker stands outside the DLL's image while held, and once the
 * lock is free it unloads the library and ends, with the host alive. */
static void run_held_in_exit(const char *dll, int com) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    lock_loader_fn lock_loader = (lock_loader_fn)need(ntdll, "LdrLockLoaderLock");
    unlock_loader_fn unlock_loader = (unlock_loader_fn)need(ntdll, "LdrUnlockLoaderLock");
    HMODULE m = LoadLibraryA(dll);
    check(m != NULL, "LoadLibrary");
    if (!m) return;
    int_fn open_comx = (int_fn)need(m, "open_comx");
    void_fn start_test = (void_fn)need(m, "start_test");
    void_fn stop_test = (void_fn)need(m, "stop_test");
    IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)((BYTE *)m + ((IMAGE_DOS_HEADER *)m)->e_lfanew);
    ULONG_PTR image_begin = (ULONG_PTR)m, image_end = image_begin + nt->OptionalHeader.SizeOfImage;

    DWORD before[256], after[256];
    int n_before = thread_ids(before, 256);
    check(open_comx(com) == 0, "open_comx");
    check(start_test() == 0, "start_test");
    Sleep(300);
    int n_after = thread_ids(after, 256);
    HANDLE worker = NULL;
    for (int i = 0; i < n_after && !worker; ++i)
        if (!has_id(before, n_before, after[i]))
            worker = OpenThread(SYNCHRONIZE | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                                FALSE, after[i]);
    check(worker != NULL, "the exercise's thread found");
    if (!worker) return;

    ULONG state = 0;
    ULONG_PTR cookie = 0;
    check(lock_loader(0, &state, &cookie) == 0, "LdrLockLoaderLock");
    stop_test();
    Sleep(1500); /* the exercise sends its closing commands and leaves; its exit waits for the lock */
    check(WaitForSingleObject(worker, 0) == WAIT_TIMEOUT, "the worker is held in its exit");
    CONTEXT context;
    memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    check(SuspendThread(worker) != (DWORD)-1, "SuspendThread");
    check(GetThreadContext(worker, &context) != 0, "GetThreadContext");
#if defined(_WIN64)
    ULONG_PTR ip = (ULONG_PTR)context.Rip;
#else
    ULONG_PTR ip = (ULONG_PTR)context.Eip;
#endif
    ResumeThread(worker);
    check(ip < image_begin || ip >= image_end, "the held worker stands outside the DLL's image");

    DWORD started = GetTickCount();
    check(FreeLibrary(m) != 0, "FreeLibrary under the held worker");
    DWORD took = GetTickCount() - started;
    printf("held in its exit: FreeLibrary took %lu ms\n", (unsigned long)took);
    check(took < FREE_LIMIT_MS, "FreeLibrary returned at once");
    check(WaitForSingleObject(worker, 0) == WAIT_TIMEOUT, "the unload left the held worker alone");
    check(still_loaded(m), "the library stays while the worker holds it");
    unlock_loader(0, cookie);
    check(WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0, "the worker ended once the lock was free");
    check(!still_loaded(m), "the worker's end unloaded the library");
    CloseHandle(worker);
}

/* The process's open handles: GetProcessHandleCount where the system answers it (Wine answers
 * 0), else a probe of every handle value the system hands out first. */
static DWORD handle_count(void) {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    count = 0;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)value, &flags)) ++count;
    }
    return count;
}

/* The growth of the handle count over rounds of load and unload, each with a start when
 * `start` is set (the exercise and an update in turn). */
static long handle_growth(const char *dll, int com, const char *loader, int start, int rounds) {
    DWORD first = 0;
    int threads = thread_count();
    for (int round = 0; round <= rounds; ++round) {
        HMODULE m = LoadLibraryA(dll);
        check(m != NULL, "LoadLibrary");
        if (!m) return 0;
        int_fn open_comx = (int_fn)need(m, "open_comx");
        void_fn start_test = (void_fn)need(m, "start_test");
        update_fn start_update = (update_fn)need(m, "start_update");
        open_comx(com);
        if (start) check((round % 2 ? start_update(loader, loader) : start_test()) == 0, "the start");
        check(FreeLibrary(m) != 0, "FreeLibrary");
        if (start) check(stop_and_leave(dll, m, threads) >= 0, "the library left after the stop");
        Sleep(20);
        if (round == 0) first = handle_count();
    }
    return (long)handle_count() - (long)first;
}

/* Handles over many rounds: an unload after a start must leave no more behind than one without
 * (a worker's thread or event handle left open shows as one more for each round). The runtime's
 * own lock semaphores, made at each load and never closed, are the baseline. */
static void run_handle_rounds(const char *dll, int com, const char *loader) {
    const int rounds = 50;
    long without_start = handle_growth(dll, com, loader, 0, rounds);
    long with_start = handle_growth(dll, com, loader, 1, rounds);
    printf("handles: +%ld over %d rounds of load and unload, +%ld with a start in each\n", without_start, rounds,
           with_start);
    check(with_start <= without_start + 4, "no worker's handle left behind by the unloads");
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0); /* a hang still shows how far the cases got */
    if (argc == 6 && strcmp(argv[1], "--exit-during") == 0)
        return exit_during(argv[2], argv[3], atoi(argv[4]), argv[5]);
    if (argc != 4) {
        printf("usage: unload_check <dll> <com> <loader image>\n");
        return 2;
    }
    int com = atoi(argv[2]);
    run_case(argv[1], com, argv[3], 0, "during the exercise");
    run_case(argv[1], com, argv[3], 1, "during an update");
    run_case(argv[1], com, argv[3], 0, "during the exercise, again");
    run_immediate_rounds(argv[1], com, argv[3], 0, "at once after start_test");
    run_immediate_rounds(argv[1], com, argv[3], 1, "at once after start_update");
    run_held_in_exit(argv[1], com);
    run_handle_rounds(argv[1], com, argv[3]);
    if (failures) return 1;
    printf("unload under a worker: ok (%d-bit)\n", (int)(sizeof(void *) * 8));
    return 0;
}
