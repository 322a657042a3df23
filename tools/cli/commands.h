// The subcommands of ostrana; each takes argv from its own name on and returns the exit code.
#pragma once

#include <string>
#include <vector>

#include "file_digest.h"
#include "session.h"

namespace cli {

int cmd_flash(int argc, char** argv);
int cmd_scan(int argc, char** argv);
int cmd_ports(int argc, char** argv);
int cmd_exercise(int argc, char** argv);
int cmd_term(int argc, char** argv);
int cmd_demo(int argc, char** argv);

// Seconds without an answer before an update of flash or demo is stopped, unless told otherwise.
constexpr double default_answer_timeout = 60;

// What ostrana flash passes on to each port's update.
struct FlashOptions {
    std::string baud, library, loader, firmware;
    double answer_timeout = default_answer_timeout;  // seconds; 0: no watchdog
    bool json = false, quiet = false, verbose = false;
    bool allow_empty = false;                   // a firmware image with no block is flashed
    bool no_sectors_g_j = false;                // a refused erase of sector G to J passes (the part has none)
    FileDigest loader_digest, firmware_digest;  // which images these are, once checked
};

// Flashes several ports at once, one child process per port (flash_several.cpp).
int flash_several(const std::vector<PortSpec>& ports, const FlashOptions& options);

// Prints "ostrana <cmd>: <text>" on stderr and returns code.
int fail(const char* cmd, const std::string& text, int code);

}  // namespace cli
