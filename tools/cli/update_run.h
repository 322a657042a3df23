// One update through the library, polled until its final state; Ctrl-C stops it, and so does
// the watchdog when the state and progress stand still too long.
#pragma once

#include <functional>
#include <string>

#include "library_loader.h"
#include "progress.h"
#include "watchdog.h"

namespace cli {

// How the update ended (the display is given the same), and whether it started at all.
struct UpdateOutcome : FinalReport {
    bool started = false;  // false: start_update refused
};

// answer_timeout: seconds without a move of state or progress before the update is stopped
// (0: wait for ever). line_gone, when given, tells whether the device went away: the update is
// then stopped at once, and a failed update is blamed on it. plan: the work of each step, from
// the images the caller checked (the default allows the largest images).
UpdateOutcome run_update(OstranaLibrary& lib, const std::string& loader, const std::string& firmware,
                         ProgressSink& progress, double answer_timeout = 0, int poll_ms = 50,
                         const std::function<bool()>& line_gone = {}, const StepPlan& plan = StepPlan());

}  // namespace cli
