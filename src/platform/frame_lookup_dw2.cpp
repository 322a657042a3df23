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

namespace {
// Looked up once as the module loads, when the start code registers the tables: the shared
// runtime is there then or never holds them, and the start code keeps it loaded for as long as
// this module is. An unwind then takes no loader lock (an unload may hold it meanwhile).
const FindFde shared_find_fde = [] {
    HMODULE shared = GetModuleHandleA("libgcc_s_dw2-1.dll");
    return shared ? reinterpret_cast<FindFde>(reinterpret_cast<void*>(GetProcAddress(shared, "_Unwind_Find_FDE")))
                  : nullptr;
}();
}  // namespace

extern "C" const void* __wrap__Unwind_Find_FDE(void* pc, EhBases* bases) {
    if (const void* fde = __real__Unwind_Find_FDE(pc, bases)) return fde;
    return shared_find_fde ? shared_find_fde(pc, bases) : nullptr;
}
