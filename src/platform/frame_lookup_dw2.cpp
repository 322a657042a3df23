// 32-bit Windows, DWARF-2 unwinding. At load, the runtime start code registers this module's
// unwind tables with a shared libgcc_s_dw2-1.dll when the host has one loaded (programs built
// with such a mingw and its shared runtime), not with the unwinder linked in here; a C++
// exception thrown in here would then find no frame and end the host. The unwinder's lookup
// (wrapped at link time) also asks the shared runtime, where the tables are.
#include <windows.h>

namespace {
// The unwinder's view of the bases of an FDE's encoded pointers (libgcc's dwarf_eh_bases).
struct EhBases {
    void* tbase;
    void* dbase;
    void* func;
};
using FindFde = const void* (*)(void* pc, EhBases* bases);
}  // namespace

extern "C" const void* __real__Unwind_Find_FDE(void* pc, EhBases* bases);

extern "C" const void* __wrap__Unwind_Find_FDE(void* pc, EhBases* bases) {
    if (const void* fde = __real__Unwind_Find_FDE(pc, bases)) return fde;
    HMODULE shared = GetModuleHandleA("libgcc_s_dw2-1.dll");
    if (!shared) return nullptr;
    auto find = reinterpret_cast<FindFde>(reinterpret_cast<void*>(GetProcAddress(shared, "_Unwind_Find_FDE")));
    return find ? find(pc, bases) : nullptr;
}
