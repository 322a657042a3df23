/* Loads ostrana.dll the way a host does and checks its export table from the inside:
 * every name and its ordinal lead to the same function, the aliases coincide, nothing
 * internal is exported, a few harmless calls answer as documented, and the DLL unloads
 * and loads again.  Usage: export_lookup.exe [path\to\ostrana.dll] */
#include <stdio.h>
#include <windows.h>

typedef int(__cdecl *int_void)(void);
typedef int(__cdecl *int_int)(int);

static const char *const names[21] = {
    "close_comx", "error",     "flush",      "init_dll",     "open_comx",   "portscan",
    "readarray",  "readbyte",  "readstring", "sendarray",    "sendbyte",    "sendstring",
    "set_adr",    "set_baudrate", "start_test", "start_update", "stop_all", "stop_test",
    "stop_update", "update_progress", "update_state"};

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        failures++;
    }
}

static int index_of(const char *name) {
    for (int i = 0; i < 21; i++)
        if (strcmp(names[i], name) == 0) return i;
    return -1;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "ostrana.dll";
    char what[160];
    FARPROC by_name[21];

    if (sizeof(void *) != 4) {
        printf("FAIL: not a 32-bit program\n");
        return 1;
    }
    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
        printf("FAIL: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
        return 1;
    }

    for (int i = 0; i < 21; i++) {
        by_name[i] = GetProcAddress(dll, names[i]);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        snprintf(what, sizeof what, "%s found by name", names[i]);
        check(by_name[i] != NULL, what);
        snprintf(what, sizeof what, "%s is ordinal %d", names[i], i + 1);
        check(by_name[i] == by_ordinal, what);
    }
    check(GetProcAddress(dll, MAKEINTRESOURCEA(22)) == NULL, "no ordinal 22");

    check(by_name[index_of("readstring")] == by_name[index_of("readarray")],
          "readstring is readarray");
    check(by_name[index_of("stop_test")] == by_name[index_of("stop_update")],
          "stop_test is stop_update");
    int distinct = 0;
    for (int i = 0; i < 21; i++) {
        int seen = 0;
        for (int j = 0; j < i; j++) seen |= by_name[j] == by_name[i];
        distinct += !seen;
    }
    snprintf(what, sizeof what, "19 distinct functions (found %d)", distinct);
    check(distinct == 19, what);

    static const char *const internal[] = {"DllMain", "create_globals", "destroy_globals",
                                           "abandon_port_at_exit", "probe_port", "_init_dll"};
    for (unsigned i = 0; i < sizeof internal / sizeof internal[0]; i++) {
        snprintf(what, sizeof what, "%s is not exported", internal[i]);
        check(GetProcAddress(dll, internal[i]) == NULL, what);
    }

    if (failures == 0) {
        /* A fresh library: no update has run and no port is open. COM 10 is above
         * open_comx's range; COM 300 above portscan's. */
        check(((int_void)by_name[index_of("update_state")])() == 0, "update_state() == 0");
        check(((int_void)by_name[index_of("error")])() == 0, "error() == 0");
        check(((int_void)by_name[index_of("update_progress")])() == 0, "update_progress() == 0");
        check(((int_int)by_name[index_of("open_comx")])(10) == -1, "open_comx(10) == -1");
        check(((int_int)by_name[index_of("portscan")])(300) == -1, "portscan(300) == -1");
        check(((int_int)by_name[index_of("portscan")])(250) == -1, "portscan(250) == -1 (no COM250)");
        check(((int_void)by_name[index_of("close_comx")])() == -1, "close_comx() == -1");
        check(((int_int)by_name[index_of("sendbyte")])(0x41) == -1, "sendbyte() == -1 without a port");
        check(((int_void)by_name[index_of("readbyte")])() == -1, "readbyte() == -1 without a port");
        check(((int_void)by_name[index_of("init_dll")])() == 0, "init_dll() == 0");
    }

    /* Unload (DllMain's FreeLibrary path) and load again. */
    check(FreeLibrary(dll) != 0, "FreeLibrary");
    dll = LoadLibraryA(path);
    check(dll != NULL, "a second LoadLibrary");
    if (dll) {
        int_void state = (int_void)GetProcAddress(dll, MAKEINTRESOURCEA(21));
        check(state != NULL && state() == 0, "update_state() == 0 after a reload, by ordinal");
        FreeLibrary(dll);
    }

    if (failures) {
        printf("export lookup: %d check(s) failed\n", failures);
        return 1;
    }
    printf("export lookup: 21 names ok (32-bit)\n");
    return 0;
}
