// One update through the library, polled until its final state; Ctrl-C stops it.
#pragma once

#include <string>

#include "library_loader.h"
#include "progress.h"

namespace cli {

struct UpdateOutcome {
    bool started = false;  // false: start_update refused
    int state = 0;
    int result = 0;
    double seconds = 0;
};

UpdateOutcome run_update(OstranaLibrary& lib, const std::string& loader, const std::string& firmware,
                         ProgressSink& progress, int poll_ms = 50);

}  // namespace cli
