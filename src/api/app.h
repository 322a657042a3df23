// The library's application object.
#pragma once

#include "api/module_app.h"

class COstranaApp : public CModuleApp {
public:
    constexpr COstranaApp() = default;
    bool init_instance() override;  // creates the port and the job
    int exit_instance() override;   // stops the workers, releases the port, deletes both
};
