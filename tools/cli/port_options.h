// The line a subcommand works on, as its command line and environment name it: one reading of
// --port and --baud for flash, exercise and term, with the same messages for each.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "session.h"

namespace cli {

struct PortOptions {
    std::vector<PortSpec> ports;  // one, unless several were allowed
    std::string baud;             // "" keeps the library's 38400
};

// --port (else $OSTRANA_PORT) and --baud (else $OSTRANA_BAUD), checked; several: a list of
// ports is taken. false with what to mend in why (a usage error).
bool read_port_options(const char* cmd, const Args& args, bool several, PortOptions& out, std::string& why);

}  // namespace cli
