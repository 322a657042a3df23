// ostrana ports: the serial devices of this machine, as the library and the user reach them.
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "port_list.h"
#include "port_view.h"
#include "words.h"

namespace cli {

namespace {
const char* ports_help =
    "Usage: ostrana ports [--json|--names]\n"
    "\n"
    "Lists the serial devices of this machine without opening them. Linux: the /dev/ttyS\n"
    "ports that have a UART behind them, /dev/ttyUSB* and /dev/ttyACM* with their\n"
    "/dev/serial/by-id name and the USB vendor, product and serial number, and the COM<n>\n"
    "links of $OSTRANA_COM_DIR. Windows: the COM ports the system lists, with the name the\n"
    "Device Manager shows and, for USB adapters, the vendor, product and serial number. The\n"
    "first column is the COM number the library reaches the device by ('-': give the device\n"
    "path to --port); the library opens COM1 to COM9.\n"
    "\n"
    "  --json   one JSON object per port, then a result object (schema in the README)\n"
    "  --names  the words --port takes for these devices, one a line (for completion)\n"
    "\n"
    "Exit codes: 0 listed (even when there are none), 1 bad usage.\n";
}  // namespace

int cmd_ports(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1, {{"--json", false}, {"--names", false}});
    if (args.wants_help()) {
        std::fputs(ports_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("ports", args.error() + " (see ostrana ports --help)", exit_usage);
    if (!args.positionals().empty()) return fail("ports", "takes no arguments", exit_usage);
    std::vector<SerialPort> ports = list_serial_ports(machine_roots());
    if (args.has("--json") && args.has("--names")) return fail("ports", "give one of --json and --names", exit_usage);
    if (args.has("--names")) {
        for (const auto& name : port_names(ports)) std::printf("%s\n", name.c_str());
        return exit_ok;
    }
    const bool json = args.has("--json");
    for (const auto& p : ports) {
        if (json) print_json(port_json(p, ports));
        else
            std::printf("%s\n", port_text(p).c_str());
    }
    if (json) {
        print_json(
            JsonObject().add("event", "result").add("ports", static_cast<long>(ports.size())).add("exit_code", 0));
    } else {
        std::printf("%s\n", counted(ports.size(), "serial device").c_str());
    }
    return exit_ok;
}

}  // namespace cli
