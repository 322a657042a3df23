// The system's DLL notifications drive the application object's hooks.
#include <windows.h>

#include "api/app.h"
#include "api/globals.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: module_app().init_instance(); return TRUE;
    case DLL_PROCESS_DETACH:
        if (reserved == nullptr) module_app().exit_instance();  // FreeLibrary: workers may still be running
        else
            abandon_port_at_exit();  // process exit: the other threads are gone, with what they held
        return TRUE;
    default: return TRUE;
    }
}
