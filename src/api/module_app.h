// A minimal application object for a loadable module: the system's load and unload
// notifications call its start-up and exit hooks.
#pragma once

// Trivially destructible on purpose: the object is never torn down, so the unload hook, which
// may run after the run-time library's own exit handlers, always finds it whole.
class CModuleApp {
public:
    constexpr CModuleApp() = default;
    virtual bool init_instance() { return true; }
    virtual int exit_instance() { return 0; }
};

// The module's one application object.
CModuleApp& module_app();
