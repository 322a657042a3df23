/* Loads ostrana.dll the way a host does and checks its export table from the inside:
 * every name and its ordinal lead to the same function, the aliases coincide, nothing
 * internal is exported, a few harmless calls answer as documented, and the DLL unloads
 * and loads again. The last line names the program's width (32-bit or 64-bit), which the test
 * checks.  Usage: export_lookup.exe [path\to\ostrana.dll] */
#include <stdio.h>
#include <windows.h>

#include "ostrana.h"
#include "ostrana_exports.h"

/* OSTRANA_CALL: cdecl, or stdcall in the stdcall build (OSTRANA_STDCALL). */
typedef int(OSTRANA_CALL *int_void)(void);
typedef int(OSTRANA_CALL *int_int)(int);
/* FARPROC returns INT_PTR (wider than int in a 64-bit program): calls go through void (*)(void),
 * which casts to any function pointer type without a warning. */
typedef void (*any_fn)(void);
#define AS(type, f) ((type)(any_fn)(f))

#define NAME_TEXT(name) #name,
static const char *const names[OSTRANA_EXPORT_COUNT] = {OSTRANA_EXPORTS(NAME_TEXT)};
#undef NAME_TEXT

static int failures = 0;

#if defined(__i386__)
/* Calls f with two argument words pushed and returns the bytes f took off the stack itself:
 * the bytes of its own arguments when it is stdcall, 0 when it is cdecl. esp is put back
 * whatever f did, so a wrong convention is reported rather than crashing the check. */
static long popped_by(FARPROC f, int first, int second) {
    long delta;
    int a = first, d = second;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "pushl %[d]\n\t"
        "pushl %[a]\n\t"
        "call *%[f]\n\t"
        "movl %%esp, %[delta]\n\t"
        "subl %%edi, %[delta]\n\t"
        "movl %%edi, %%esp\n\t"
        : [delta] "=c"(delta), [a] "+a"(a), [d] "+d"(d)
        : [f] "S"(f)
        : "edi", "memory", "cc");
    return delta + 8;
}
#endif

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        failures++;
    }
}

static int index_of(const char *name) {
    for (int i = 0; i < OSTRANA_EXPORT_COUNT; i++)
        if (strcmp(names[i], name) == 0) return i;
    return -1;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "ostrana.dll";
    char what[160];
    FARPROC by_name[OSTRANA_EXPORT_COUNT];

    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
        printf("FAIL: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
        return 1;
    }

    for (int i = 0; i < OSTRANA_EXPORT_COUNT; i++) {
        by_name[i] = GetProcAddress(dll, names[i]);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        snprintf(what, sizeof what, "%s found by name", names[i]);
        check(by_name[i] != NULL, what);
        snprintf(what, sizeof what, "%s is ordinal %d", names[i], i + 1);
        check(by_name[i] == by_ordinal, what);
    }
    snprintf(what, sizeof what, "no ordinal %d", OSTRANA_EXPORT_COUNT + 1);
    check(GetProcAddress(dll, MAKEINTRESOURCEA(OSTRANA_EXPORT_COUNT + 1)) == NULL, what);

    int aliases = 0;
#define SAME_FUNCTION(name, function)                                                        \
    check(by_name[index_of(#name)] == by_name[index_of(#function)], #name " is " #function); \
    aliases++;
    OSTRANA_EXPORT_ALIASES(SAME_FUNCTION)
#undef SAME_FUNCTION
    int distinct = 0;
    for (int i = 0; i < OSTRANA_EXPORT_COUNT; i++) {
        int seen = 0;
        for (int j = 0; j < i; j++) seen |= by_name[j] == by_name[i];
        distinct += !seen;
    }
    snprintf(what, sizeof what, "%d distinct functions (found %d)", OSTRANA_EXPORT_COUNT - aliases, distinct);
    check(distinct == OSTRANA_EXPORT_COUNT - aliases, what);

    static const char *const internal[] = {"DllMain",    "create_globals", "destroy_globals", "abandon_port_at_exit",
                                           "probe_port", "_init_dll"};
    for (unsigned i = 0; i < sizeof internal / sizeof internal[0]; i++) {
        snprintf(what, sizeof what, "%s is not exported", internal[i]);
        check(GetProcAddress(dll, internal[i]) == NULL, what);
    }

    if (failures == 0) {
        /* A fresh library: no update has run and no port is open. COM 10 is above
         * open_comx's range; COM 300 above portscan's. */
        check(AS(int_void, by_name[index_of("update_state")])() == 0, "update_state() == 0");
        check(AS(int_void, by_name[index_of("error")])() == 0, "error() == 0");
        check(AS(int_void, by_name[index_of("update_progress")])() == 0, "update_progress() == 0");
        check(AS(int_int, by_name[index_of("open_comx")])(10) == -1, "open_comx(10) == -1");
        check(AS(int_int, by_name[index_of("portscan")])(300) == -1, "portscan(300) == -1");
        check(AS(int_int, by_name[index_of("portscan")])(250) == -1, "portscan(250) == -1 (no COM250)");
        check(AS(int_void, by_name[index_of("close_comx")])() == -1, "close_comx() == -1");
        check(AS(int_int, by_name[index_of("sendbyte")])(0x41) == -1, "sendbyte() == -1 without a port");
        check(AS(int_void, by_name[index_of("readbyte")])() == -1, "readbyte() == -1 without a port");
        check(AS(int_void, by_name[index_of("init_dll")])() == 0, "init_dll() == 0");
    }

#if defined(__i386__)
    /* The calling convention, seen from the stack: which side removes the arguments. Calls
     * that change nothing without a port, each with its argument count. */
    if (failures == 0) {
        static unsigned char buf[4] = {0x41};
        static const struct {
            const char *name;
            int first, second, words;
        } calls[] = {
            {"update_state", 0, 0, 0}, {"open_comx", 10, 0, 1}, {"portscan", 300, 0, 1},
            {"sendbyte", 0x41, 0, 1},  {"set_adr", 1, 0, 1},    {"readbyte", 0, 0, 0},
            {"readarray", 0, 1, 2},    {"readstring", 0, 1, 2}, {"sendarray", 0, 1, 2},
        };
#if defined(OSTRANA_STDCALL)
        const int callee_pops = 1;
#else
        const int callee_pops = 0;
#endif
        for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; i++) {
            int first = calls[i].first;
            if (calls[i].words == 2) first = (int)(INT_PTR)buf;
            long popped = popped_by(by_name[index_of(calls[i].name)], first, calls[i].second);
            long expected = callee_pops ? 4L * calls[i].words : 0;
            snprintf(what, sizeof what, "%s removes %ld bytes of arguments itself (%s), not %ld", calls[i].name,
                     expected, callee_pops ? "stdcall" : "cdecl", popped);
            check(popped == expected, what);
        }
    }
#endif

    /* Unload (DllMain's FreeLibrary path) and load again. */
    check(FreeLibrary(dll) != 0, "FreeLibrary");
    dll = LoadLibraryA(path);
    check(dll != NULL, "a second LoadLibrary");
    if (dll) {
        int_void state = AS(int_void, GetProcAddress(dll, MAKEINTRESOURCEA(index_of("update_state") + 1)));
        check(state != NULL && state() == 0, "update_state() == 0 after a reload, by ordinal");
        FreeLibrary(dll);
    }

    if (failures) {
        printf("export lookup: %d check(s) failed\n", failures);
        return 1;
    }
#if defined(OSTRANA_STDCALL)
    printf("export lookup: %d names ok (%d-bit, stdcall)\n", OSTRANA_EXPORT_COUNT, (int)(sizeof(void *) * 8));
#else
    printf("export lookup: %d names ok (%d-bit)\n", OSTRANA_EXPORT_COUNT, (int)(sizeof(void *) * 8));
#endif
    return 0;
}
