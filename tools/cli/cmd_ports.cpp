// ostrana ports: the serial devices of this machine, as the library and the user reach them.
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "port_list.h"
#include "port_problem.h"
#include "port_system.h"
#include "port_view.h"
#include "session.h"
#include "terminal.h"
#include "words.h"

namespace cli {

namespace {
// Lists the machine's serial devices, or with --unlock clears a leftover exclusive mode on one of
// them. cmd_ports sorts out which job is meant: --unlock goes to unlock() and returns at once,
// while a listing is gathered once and then printed as bare names, as JSON objects or as text. The
// listing itself opens no device, and finding none is still a success.
const char* ports_help =
    "Usage: ostrana ports [--json|--names]\n"
    "       ostrana ports --unlock PORT [--force]\n"
    "\n"
    "Lists the serial devices of this machine without opening them. Linux: the /dev/ttyS\n"
    "ports that have a UART behind them, /dev/ttyUSB* and /dev/ttyACM* with their\n"
    "/dev/serial/by-id name and the USB vendor, product and serial number, and the COM<n>\n"
    "links of $OSTRANA_COM_DIR. Windows: the COM ports the system lists, with the name the\n"
    "Device Manager shows and, for USB adapters, the vendor, product and serial number. The\n"
    "first column is the COM number the library reaches the device by ('-': give the device\n"
    "path to --port); the library opens COM1 to COM9.\n"
    "\n"
    "  --json         one JSON object per port, then a result object (schema in the README)\n"
    "  --names        the words --port takes for these devices, one a line (for completion)\n"
    "  --unlock PORT  (Linux) clear the exclusive mode that a program which has ended left\n"
    "                 on PORT (a COM number or a device path). Refused, naming them, while\n"
    "                 processes have the device open (the mode may be theirs). Needs root.\n"
    "  --force        (--unlock) clear the mode though processes have the device open\n"
    "\n"
    "Exit codes: 0 listed (even when there are none) or the mode is clear, 1 bad usage,\n"
    "2 the mode could not be cleared.\n";

// Works in three steps: refuse where the system has no such mode, turn the text into exactly one
// port, then clear the mode on its device path. The first two failures are bad usage; only a
// failed clearing gives the library exit code.
int unlock(const std::string& port_text, bool force) {
    if (!port_system().exclusive_mode)
        return fail("ports", "--unlock is for Linux ttys: Windows keeps no exclusive mode after a program ends",
                    exit_usage);
    std::vector<PortSpec> ports;
    std::string why;
    if (!parse_port_list(port_text, ports, why)) return fail("ports", why, exit_usage);
    // The parser takes lists, so "1,2" gets through it and has to be refused by its count.
    if (ports.size() != 1) return fail("ports", "--unlock takes one port", exit_usage);
    std::string what;
    // what is filled either way: with the reason on failure, with the outcome to print on success.
    if (!unlock_exclusive_mode(device_path(ports[0]), force, what)) return fail("ports", what, exit_library);
    std::printf("%s\n", what.c_str());
    return exit_ok;
}

}  // namespace

int cmd_ports(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1,
                             {{"--json", false}, {"--names", false}, {"--unlock", true}, {"--force", false}});
    if (args.wants_help()) {
        std::fputs(ports_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("ports", args.error() + " (see ostrana ports --help)", exit_usage);
    if (args.has("--unlock")) return unlock(args.get("--unlock"), args.has("--force"));
    // Reached only without --unlock, so --force here has nothing to act on.
    if (args.has("--force")) return fail("ports", "--force goes with --unlock", exit_usage);
    if (!args.positionals().empty()) return fail("ports", "takes no arguments", exit_usage);
    std::vector<SerialPort> ports = list_serial_ports(machine_roots());
    if (args.has("--json") && args.has("--names")) return fail("ports", "give one of --json and --names", exit_usage);
    if (args.has("--names")) {
        // No count line follows, as a completion script would take it for another name.
        for (const auto& name : port_names(ports)) print_line(name);
        return exit_ok;
    }
    const bool json = args.has("--json");
    for (const auto& p : ports) {
        // The JSON form is given the whole list as well as the port, unlike the text form.
        if (json) print_json(port_json(p, ports));
        else
            print_line(port_text(p));
    }
    if (json) {
        // Closes the stream of objects even when there were no ports: "ports" is then 0 and
        // exit_code still 0.
        print_json(
            JsonObject().add("event", "result").add("ports", static_cast<long>(ports.size())).add("exit_code", 0));
    } else {
        std::printf("%s\n", counted(ports.size(), "serial device").c_str());
    }
    return exit_ok;
}

}  // namespace cli
