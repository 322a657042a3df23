/*
 * Reads the port and baud settings, the command line before the environment, and stops at the
 * first problem with its words in why.
 */
#include "port_options.h"

namespace cli {

bool read_port_options(const char* cmd, const Args& args, bool several, PortOptions& out, std::string& why) {
    const std::string port_text = args.get("--port", environment("OSTRANA_PORT"));
    if (port_text.empty()) {
        why = std::string("--port is required, or set OSTRANA_PORT (see ostrana ") + cmd + " --help)";
        return false;
    }
    out.baud = args.get("--baud", environment("OSTRANA_BAUD"));
    if (!out.baud.empty() && !valid_baud(out.baud)) {
        // Names the source the bad value came from, so the user knows which one to change.
        why = std::string(args.has("--baud") ? "--baud" : "OSTRANA_BAUD") + " takes 9600, 19200 or 38400";
        return false;
    }
    if (!parse_port_list(port_text, out.ports, why)) return false;
    if (!several && out.ports.size() != 1) {
        why = "give one port";
        return false;
    }
    return true;
}

}  // namespace cli
