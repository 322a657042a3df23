#include "api/app.h"

#include "api/globals.h"
#include "ostrana.h"

namespace {
// Constant-initialised, so it exists before the system's load notification.
COstranaApp theApp;
}  // namespace

CModuleApp& module_app() { return theApp; }

bool COstranaApp::init_instance() {
    init_dll();
    return true;
}

int COstranaApp::exit_instance() {
    destroy_globals();
    return 1;
}
