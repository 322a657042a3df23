// A minimal application object for a loadable module: the system's load and unload
// notifications call its start-up and exit hooks.
#pragma once

class CModuleApp {
public:
    constexpr CModuleApp() = default;
    virtual ~CModuleApp() = default;
    virtual bool init_instance() { return true; }
    virtual int exit_instance() { return 0; }
};

// The module's one application object.
CModuleApp& module_app();
