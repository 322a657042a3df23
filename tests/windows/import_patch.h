/* What the Windows probes do to the library they load: find an export or fail, and point the
 * DLL's imports of chosen system functions at hooks of their own. Included by the probes. */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* void (*)(void) casts to any function pointer type without a warning (FARPROC does not in a
 * 64-bit program: it returns INT_PTR). */
typedef void (*any_fn)(void);

/* The export `name` of m; the program fails when it is missing. */
static inline any_fn need(HMODULE m, const char *name) {
    any_fn f = (any_fn)GetProcAddress(m, name);
    if (!f) {
        printf("FAILED: no %s\n", name);
        exit(1);
    }
    return f;
}

static inline void set_slot(ULONG_PTR *slot, ULONG_PTR value) {
    DWORD was;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, was, &was);
}

/* For an import by name and the address its slot holds now: the hook to put there, or 0. */
typedef ULONG_PTR (*import_hook_fn)(const char *name, ULONG_PTR current);

/* Points every import of m by name for which hook_for gives a hook at it; the number patched. */
static inline int patch_imports(HMODULE m, import_hook_fn hook_for) {
    BYTE *base = (BYTE *)m;
    IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int patched = 0;
    for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); d->Name; ++d) {
        IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char *name = (const char *)((IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name;
            ULONG_PTR *slot = (ULONG_PTR *)&slots->u1.Function;
            ULONG_PTR hook = hook_for(name, *slot);
            if (hook) {
                set_slot(slot, hook);
                ++patched;
            }
        }
    }
    return patched;
}
