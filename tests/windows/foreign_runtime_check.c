/* A 32-bit host that loaded a shared DWARF-2 libgcc before the DLL (as programs built with such a
 * mingw and its shared runtime do): the DLL's C++ exceptions must still be caught inside it. An
 * update's paths that cannot be copied (the host has taken nearly all of its address space) make
 * start_update fail on an allocation; it must answer -1, and the library work on.
 *   foreign_runtime_check.exe <libgcc dll path>|- <dll path>
 * ('-': no libgcc, the plain host). Prints "foreign runtime: start_update answered -1 (libgcc
 * loaded first)" (or "(no libgcc)") when it did. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int(__cdecl *void_fn)(void);
typedef int(__cdecl *update_fn)(const char *, const char *);

/* Reserves (without committing) every free block of 1 MB or more, so that no large block can be
 * allocated any more; the small ones left serve the heap's ordinary work. */
static void take_address_space(void) {
    for (SIZE_T size = (SIZE_T)1 << 30; size >= ((SIZE_T)1 << 20); size /= 2)
        while (VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS) != NULL) {
        }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("usage: foreign_runtime_check <libgcc dll> <dll>\n");
        return 2;
    }
    int with_libgcc = strcmp(argv[1], "-") != 0;
    if (with_libgcc && !LoadLibraryA(argv[1])) {
        printf("FAILED: the shared libgcc did not load (error %lu)\n", GetLastError());
        return 1;
    }
    HMODULE m = LoadLibraryA(argv[2]);
    if (!m) {
        printf("FAILED: LoadLibrary of the DLL\n");
        return 1;
    }
    update_fn start_update = (update_fn)GetProcAddress(m, "start_update");
    void_fn update_state = (void_fn)GetProcAddress(m, "update_state");
    void_fn init_dll = (void_fn)GetProcAddress(m, "init_dll");
    if (!start_update || !update_state || !init_dll) {
        printf("FAILED: an export is missing\n");
        return 1;
    }
    /* 24 MB paths: more than any free block once the address space is taken. */
    const size_t length = (size_t)24 << 20;
    char *path = (char *)VirtualAlloc(NULL, length + 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!path) {
        printf("FAILED: no memory for the path\n");
        return 1;
    }
    memset(path, 'x', length);
    path[length] = 0;
    take_address_space();
    int answer = start_update(path, path);
    int state = update_state();
    printf("start_update with paths too large to copy: %d, state %d\n", answer, state);
    if (answer != -1) {
        printf("FAILED: start_update did not answer -1\n");
        return 1;
    }
    if (init_dll() != 0) {
        printf("FAILED: the library did not work on (init_dll)\n");
        return 1;
    }
    printf("foreign runtime: start_update answered -1 (%s)\n", with_libgcc ? "libgcc loaded first" : "no libgcc");
    return 0;
}
