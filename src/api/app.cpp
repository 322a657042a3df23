#include "api/app.h"

#include "api/globals.h"

namespace api {

namespace {
// Constant-initialised, so it exists before the system's load notification.
COstranaApp theApp;
}  // namespace

COstranaApp& module_app() { return theApp; }

void COstranaApp::init_instance() { create_globals(); }

void COstranaApp::exit_instance() { destroy_globals(); }

}  // namespace api
