// The system's DLL notifications drive the application object's hooks.
#include <windows.h>

#include "api/app.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: api::module_app().init_instance(); return TRUE;
    case DLL_PROCESS_DETACH:
        // FreeLibrary: the last reference went, and each worker holds one until its thread ends
        // (worker_thread_w32.cpp), so none runs. At process exit the system has ended the other
        // threads already, whatever they held; it closes the port's handle itself, and nothing
        // here waits on what a driver may never give back.
        if (reserved == nullptr) api::module_app().exit_instance();
        return TRUE;
    default: return TRUE;
    }
}
