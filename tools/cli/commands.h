// The subcommands of ostrana; each takes argv from its own name on and returns the exit code.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace cli {

int cmd_flash(int argc, char** argv);
int cmd_scan(int argc, char** argv);
int cmd_exercise(int argc, char** argv);
int cmd_term(int argc, char** argv);
int cmd_demo(int argc, char** argv);

// Flashes several ports at once, one child process per port (flash_several.cpp).
int flash_several(const std::vector<PortSpec>& ports, const std::string& baud, const std::string& library,
                  const std::string& loader, const std::string& firmware);

// Prints "ostrana <cmd>: <text>" on stderr and returns code.
int fail(const char* cmd, const std::string& text, int code);

}  // namespace cli
