/* A serial driver that never gives a request back, as the cancel documentation allows and as
 * pulled-out USB adapters do: the DLL's imports are patched so that CancelIoEx (found with
 * GetProcAddress) and CancelIo answer TRUE and do nothing, and either SetCommTimeouts writes all
 * zeros (a read then ends only once its bytes came, and the far end sends none) or WriteFile
 * leaves its request pending for good. Under that driver:
 *   - FreeLibrary during an update returns at once, the library leaves once its update has ended
 *     by itself, the host lives on and the next LoadLibrary finds a fresh library;
 *   - close_comx, open_comx and init_dll on a host thread return soon while another host thread
 *     is in a transfer the driver keeps, and that thread's readarray buffer stays untouched;
 *   - FreeLibrary during the exercise returns at once; a new LoadLibrary finds it still at work,
 *     stop_test ends it and the library leaves.
 *   stuck_driver_check.exe <dll path> <com number> <loader image path> read|write
 * Prints "stuck driver (read|write): ok (NN-bit)" when every case passed.
 *   stuck_driver_check.exe --exit-during <dll path> <com number> <loader image path> read|write
 * starts an update under that driver and returns from main, after printing "returning from main". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "import_patch.h"
#include "module_watch.h"

typedef int(__cdecl *void_fn)(void);
typedef int(__cdecl *int_fn)(int);
typedef int(__cdecl *array_fn)(unsigned char *, int);
typedef int(__cdecl *update_fn)(const char *, const char *);
typedef FARPROC(WINAPI *proc_address_fn)(HMODULE, LPCSTR);

/* A loose bound on a call that has to sit out one cancel's grace at most (the library gives a
 * cancelled request 200 ms), on a shared machine. */
#define HOST_CALL_LIMIT_MS 1500
/* FreeLibrary waits for nothing: the mark is the machine's noise, not a wait. */
#define FREE_LIMIT_MS 250

static int failures = 0;
static int read_fault = 1; /* else the write fault */
static proc_address_fn real_proc_address = NULL;

static void check(int ok, const char *what) {
    if (!ok) {
        ++failures;
        printf("FAILED: %s\n", what);
    }
    fflush(stdout);
}

static BOOL WINAPI ignored_cancel_ex(HANDLE h, LPOVERLAPPED ov) {
    (void)h;
    (void)ov;
    return TRUE;
}

static BOOL WINAPI ignored_cancel(HANDLE h) {
    (void)h;
    return TRUE;
}

static BOOL WINAPI zero_timeouts(HANDLE h, LPCOMMTIMEOUTS asked) {
    (void)asked;
    COMMTIMEOUTS none;
    memset(&none, 0, sizeof none);
    return SetCommTimeouts(h, &none);
}

/* The request stays pending: nothing ever sets its event or its status. */
static BOOL WINAPI never_written(HANDLE h, LPCVOID bytes, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
    (void)h;
    (void)bytes;
    (void)n;
    if (written) *written = 0;
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ov->Internal = (ULONG_PTR)0x103; /* STATUS_PENDING */
    ov->InternalHigh = 0;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

static FARPROC WINAPI faulty_proc_address(HMODULE m, LPCSTR name) {
    FARPROC found = real_proc_address(m, name);
    if (found && HIWORD((ULONG_PTR)name) != 0 && strcmp(name, "CancelIoEx") == 0)
        return (FARPROC)(void (*)(void))ignored_cancel_ex;
    return found;
}

/* The faulty driver above in place of the system's, for the DLL's imports. */
static ULONG_PTR faulty_hook(const char *name, ULONG_PTR current) {
    if (strcmp(name, "GetProcAddress") == 0) {
        if (current != (ULONG_PTR)faulty_proc_address) real_proc_address = (proc_address_fn)current;
        return (ULONG_PTR)faulty_proc_address;
    }
    if (strcmp(name, "CancelIoEx") == 0) return (ULONG_PTR)ignored_cancel_ex;
    if (strcmp(name, "CancelIo") == 0) return (ULONG_PTR)ignored_cancel;
    if (read_fault && strcmp(name, "SetCommTimeouts") == 0) return (ULONG_PTR)zero_timeouts;
    if (!read_fault && strcmp(name, "WriteFile") == 0) return (ULONG_PTR)never_written;
    return 0;
}

/* Loads the DLL and patches it (again, when this load found it mapped); NULL on failure. */
static HMODULE load(const char *dll) {
    HMODULE m = LoadLibraryA(dll);
    check(m != NULL, "LoadLibrary");
    if (m && patch_imports(m, faulty_hook) < 3) { /* GetProcAddress, CancelIo and the faulty transfer */
        printf("FAILED: the imports to patch were not all found\n");
        exit(1);
    }
    return m;
}

static DWORD timed_free(HMODULE m) {
    DWORD started = GetTickCount();
    check(FreeLibrary(m) != 0, "FreeLibrary");
    return GetTickCount() - started;
}

/* FreeLibrary during an update whose transfer the driver keeps. */
static void run_unload_during_update(const char *dll, int com, const char *loader) {
    int threads = thread_count();
    HMODULE m = load(dll);
    if (!m) return;
    check(((int_fn)need(m, "open_comx"))(com) == 0, "open_comx");
    check(((update_fn)need(m, "start_update"))(loader, loader) == 0, "start_update");
    Sleep(300); /* the update is in the first exchange, which the driver keeps */
    DWORD took = timed_free(m);
    printf("during an update: FreeLibrary took %lu ms\n", (unsigned long)took);
    check(took < FREE_LIMIT_MS, "FreeLibrary during an update returned at once");
    long left = wait_gone(m, threads, 10000);
    printf("during an update: the library left %ld ms after FreeLibrary returned\n", left);
    check(left >= 0, "the library left once its update had ended");

    m = load(dll);
    if (!m) return;
    check(((void_fn)need(m, "update_state"))() == 0, "a fresh library after the reload");
    check(((void_fn)need(m, "close_comx"))() == -1, "no port open after the reload");
    FreeLibrary(m);
}

struct stuck_call {
    array_fn transfer;
    unsigned char bytes[16];
    int answer;
};

static DWORD WINAPI stuck_transfer(LPVOID raw) {
    struct stuck_call *call = (struct stuck_call *)raw;
    call->answer = call->transfer(call->bytes, (int)sizeof call->bytes);
    return 0;
}

/* A host thread in a transfer the driver keeps; `name` is called meanwhile on this thread. */
static void run_host_call(const char *dll, int com, const char *name) {
    HMODULE m = load(dll);
    if (!m) return;
    check(((int_fn)need(m, "open_comx"))(com) == 0, "open_comx");
    struct stuck_call call;
    call.transfer = (array_fn)need(m, read_fault ? "readarray" : "sendarray");
    memset(call.bytes, 0xEE, sizeof call.bytes);
    call.answer = 99;
    HANDLE other = CreateThread(NULL, 0, stuck_transfer, &call, 0, NULL);
    Sleep(150); /* the transfer's request is with the driver */
    DWORD started = GetTickCount();
    int answer;
    if (strcmp(name, "open_comx") == 0) answer = ((int_fn)need(m, "open_comx"))(com);
    else
        answer = ((void_fn)need(m, name))();
    DWORD took = GetTickCount() - started;
    printf("%s beside a kept %s: %lu ms, answered %d\n", name, read_fault ? "read" : "write", (unsigned long)took,
           answer);
    check(took < HOST_CALL_LIMIT_MS, "the host's call returned soon");
    check(WaitForSingleObject(other, HOST_CALL_LIMIT_MS) == WAIT_OBJECT_0, "the transfer's thread returned soon");
    CloseHandle(other);
    /* nothing came, or nothing was written */
    check(call.answer == (read_fault ? -1 : 0), "the kept transfer reported nothing done");
    if (read_fault) {
        int untouched = 1;
        for (size_t i = 0; i < sizeof call.bytes; ++i)
            if (call.bytes[i] != 0xEE) untouched = 0;
        check(untouched, "the readarray buffer was left untouched");
    }
    ((void_fn)need(m, "close_comx"))();
    FreeLibrary(m);
}

/* FreeLibrary while the exercise runs; the host loads the DLL again to stop it. */
static void run_unload_during_exercise(const char *dll, int com) {
    int threads = thread_count();
    HMODULE m = load(dll);
    if (!m) return;
    check(((int_fn)need(m, "open_comx"))(com) == 0, "open_comx");
    check(((void_fn)need(m, "start_test"))() == 0, "start_test");
    Sleep(300);
    DWORD took = timed_free(m);
    printf("during the exercise: FreeLibrary took %lu ms\n", (unsigned long)took);
    check(took < FREE_LIMIT_MS, "FreeLibrary during the exercise returned at once");
    check(still_loaded(m), "the library stays while the exercise runs");
    HMODULE again = LoadLibraryA(dll);
    check(again == m, "a new LoadLibrary finds the same library, still at work");
    if (again != m) return;
    check(((void_fn)need(m, "start_test"))() == -1, "the exercise is still at work");
    ((void_fn)need(m, "stop_test"))();
    took = timed_free(m);
    check(took < FREE_LIMIT_MS, "FreeLibrary after the stop returned at once");
    long left = wait_gone(m, threads, 10000);
    printf("during the exercise: the library left %ld ms after the stop\n", left);
    check(left >= 0, "the library left once the stopped exercise had ended");
}

static int exit_during(const char *dll, int com, const char *loader) {
    HMODULE m = load(dll);
    if (!m) return 1;
    ((int_fn)need(m, "open_comx"))(com);
    if (((update_fn)need(m, "start_update"))(loader, loader) != 0) {
        printf("FAILED: the start was refused\n");
        return 1;
    }
    Sleep(300); /* in the first exchange, which the driver keeps */
    printf("returning from main\n");
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    int exiting = argc == 6 && strcmp(argv[1], "--exit-during") == 0;
    char **args = exiting ? argv + 1 : argv;
    if (argc != (exiting ? 6 : 5) || (strcmp(args[4], "read") != 0 && strcmp(args[4], "write") != 0)) {
        printf("usage: stuck_driver_check [--exit-during] <dll> <com> <loader image> read|write\n");
        return 2;
    }
    read_fault = strcmp(args[4], "read") == 0;
    int com = atoi(args[2]);
    if (exiting) return exit_during(args[1], com, args[3]);
    run_unload_during_update(args[1], com, args[3]);
    run_host_call(args[1], com, "close_comx");
    run_host_call(args[1], com, "open_comx");
    run_host_call(args[1], com, "init_dll");
    run_unload_during_exercise(args[1], com);
    if (failures) return 1;
    printf("stuck driver (%s): ok (%d-bit)\n", args[4], (int)(sizeof(void *) * 8));
    return 0;
}
