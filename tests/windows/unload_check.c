/* Unloading the DLL while a worker runs: FreeLibrary during the exercise and during an update
 * must not crash the host, and a new LoadLibrary finds a fresh library.
 *   unload_check.exe <dll path> <com number> <loader image path>
 * Prints "unload under a worker: ok (<32 or 64>-bit)" when every case passed. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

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

/* void (*)(void) casts to any function pointer type without a warning (FARPROC does not in a
 * 64-bit program: it returns INT_PTR). */
typedef void (*any_fn)(void);

static any_fn need(HMODULE m, const char *name) {
    any_fn f = (any_fn)GetProcAddress(m, name);
    if (!f) {
        printf("FAILED: no %s\n", name);
        exit(1);
    }
    return f;
}

/* One case: load, open the port, start a worker, unload under it, then load again. */
static void run_case(const char *dll, int com, const char *loader, int update, const char *name) {
    HMODULE m = LoadLibraryA(dll);
    check(m != NULL, "LoadLibrary");
    if (!m) return;
    int_fn open_comx = (int_fn)need(m, "open_comx");
    void_fn start_test = (void_fn)need(m, "start_test");
    update_fn start_update = (update_fn)need(m, "start_update");
    check(open_comx(com) == 0, "open_comx");
    if (update)
        check(start_update(loader, loader) == 0, "start_update");
    else
        check(start_test() == 0, "start_test");
    Sleep(300); /* the worker is at work: passes on the line, or waiting for an echo */
    DWORD started = GetTickCount();
    check(FreeLibrary(m) != 0, "FreeLibrary");
    printf("%s: FreeLibrary took %lu ms\n", name, (unsigned long)(GetTickCount() - started));

    Sleep(100);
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

int main(int argc, char **argv) {
    if (argc != 4) {
        printf("usage: unload_check <dll> <com> <loader image>\n");
        return 2;
    }
    int com = atoi(argv[2]);
    run_case(argv[1], com, argv[3], 0, "during the exercise");
    run_case(argv[1], com, argv[3], 1, "during an update");
    run_case(argv[1], com, argv[3], 0, "during the exercise, again");
    if (failures) return 1;
    printf("unload under a worker: ok (%d-bit)\n", (int)(sizeof(void *) * 8));
    return 0;
}
