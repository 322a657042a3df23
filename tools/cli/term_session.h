// ostrana term -i: an interactive terminal on the line, through the library. What is typed goes
// out as it is typed (Enter sends CR, the controller's line end); what arrives is shown as text,
// or as hex with the text beside it; Ctrl-] ends the session; a log records both directions.
// Piped input goes out byte for byte, and its end ends the session.
#pragma once

#include <string>

#include "library_loader.h"

namespace cli {

struct TermSessionOptions {
    bool hex = false;      // arrivals as "< 4F 4B 0D   OK\r" lines
    std::string log_path;  // "" for none
    std::string device;    // the port's device, looked at for a hang-up ("" not looked at)
};

// The key that ends the session on a terminal (stdin not a terminal: its end does, and this
// byte is sent as any other).
constexpr unsigned char term_exit_key = 0x1D;  // Ctrl-]

// Runs the session on the open port until the exit key, the end of stdin, or Ctrl-C; false
// with why when the log cannot be written, the reader cannot start, or the line went away.
bool run_term_session(OstranaLibrary& lib, const TermSessionOptions& options, std::string& why);

}  // namespace cli
