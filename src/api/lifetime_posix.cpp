// Library load and unload on ELF systems drive the application object's hooks.
#include "api/app.h"

__attribute__((constructor)) static void ostrana_loaded() { api::module_app().init_instance(); }

__attribute__((destructor)) static void ostrana_unloaded() { api::module_app().exit_instance(); }
