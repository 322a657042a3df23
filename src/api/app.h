// The library's application object: the system's load and unload notifications call its hooks.
#pragma once

namespace api {

// No fields, no virtual functions, trivially destructible on purpose: the object is never torn
// down, so the unload hook, which may run after the run-time library's own exit handlers, always
// finds it whole.
class COstranaApp {
public:
    constexpr COstranaApp() = default;
    void init_instance();  // creates the port and the job
    void exit_instance();  // stops the workers, releases the port, deletes both
};

// The module's one application object.
COstranaApp& module_app();

}  // namespace api
