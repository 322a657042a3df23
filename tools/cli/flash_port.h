// One port's update as flash and demo run it: the port reached (through the --trace relay when
// asked), the library loaded, the progress shown, the update polled to its end and its end told:
// the final JSON object, or a line of advice on a failure.
#pragma once

#include <string>

#include "cmd_check.h"
#include "commands.h"
#include "progress.h"

namespace cli {

struct PortFlash {
    const char* command = "flash";  // the subcommand, as its messages name it
    PortSpec port;                  // as the user named it
    FlashOptions options;           // the images, the library, the speed, the watchdog, the display
    ImagesToSend images;            // their sizes and the watchdog's plan, from the check made
    ProgressStyle style = ProgressStyle::lines;
    std::string trace_file;  // (Linux) every byte recorded through a relay; "" for none
};

// The update's exit code; exit_library when it could not start.
int flash_port(const PortFlash& job);

// A failure before an update: "ostrana <cmd>: <text>" on stderr and, with --json, the final object
// too, whose result tells the cause (-1 a file, -2 the port, 0 another). Returns code.
int fail_before_update(const char* cmd, const FlashOptions& options, const std::string& port, int result,
                       const std::string& text, int code);

}  // namespace cli
