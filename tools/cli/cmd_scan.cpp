// ostrana scan: which of the machine's serial ports the library can open now.
#include <algorithm>
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "port_list.h"
#include "port_problem.h"
#include "port_system.h"
#include "port_view.h"
#include "session.h"
#include "words.h"

namespace cli {

namespace {
// Tries each serial port with the library and tells which can be opened now. cmd_scan loads the
// library, ports_to_probe builds the list, and port_opens tries each entry and gives the reason
// when it fails; the print functions write text or JSON. A port that cannot be opened is a finding
// and not an error, so the exit code stays 0 once the library has loaded.
const char* scan_help =
    "Usage: ostrana scan [--max N] [--json] [--library PATH]\n"
    "\n"
    "Probes the serial ports that 'ostrana ports' lists (COM numbers up to N, default 255;\n"
    "devices without a COM number too; on Windows also COM1 to COMN, default 32, whether\n"
    "listed or not) with the library, which opens each exclusively and\n"
    "closes it at once, and tells which can be opened now and why the others cannot (a port\n"
    "in use by another program cannot). Note that 'flash', 'exercise' and 'term' open COM1\n"
    "to COM9 or a device path.\n"
    "\n"
    "  --max N     only COM numbers up to N\n"
    "  --json      one JSON object per port (with \"opens\" and \"problem\"), then a result object\n"
    "  --library   the library to load\n"
    "\n"
    "Exit codes: 0 probed (even when none can be opened), 1 bad usage, 2 no library.\n";

// The listed ports with a COM number up to max, and where the system asks for it the numbers up to
// max it does not list that open all the same (some virtual ports, Wine's later links).
std::vector<SerialPort> ports_to_probe(const PortSystem& system, OstranaLibrary& lib, long max) {
    std::vector<SerialPort> ports;
    for (const auto& p : list_serial_ports(machine_roots()))
        if (p.com <= max) ports.push_back(p);
    if (!system.scan_unlisted) return ports;
    std::vector<SerialPort> unlisted;
    // Tries the numbers the listing left out. With max 32 and COM3 listed, 3 is skipped without
    // being opened, while 4 is opened and kept only if portscan(4) returns 4. A number kept here
    // is opened once more by port_opens.
    for (int n = 1; n <= max; ++n) {
        bool listed = false;
        for (const auto& p : ports) listed = listed || p.com == n;
        if (listed || lib.portscan(n) != n) continue;
        SerialPort p;
        p.com = n;
        p.kind = "com";
        // Gives \\.\COM12 for 12. Windows needs this prefix for numbers above 9 and accepts it for
        // the lower ones.
        p.device = "\\\\.\\COM" + std::to_string(n);
        unlisted.push_back(p);
    }
    ports.insert(ports.end(), unlisted.begin(), unlisted.end());
    // Puts the added numbers in their place among the listed ones. std::sort promises no order
    // between entries with the same com.
    std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) { return a.com < b.com; });
    return ports;
}

// Whether the library opens port now, and why not in problem when it does not.
bool port_opens(const SerialPort& port, OstranaLibrary& lib, ProbeLinks& links, std::string& problem) {
    // A dangling link has no device to try, so the reason is sought for the link itself and the
    // library is not called.
    if (port.dangling) {
        problem = port_open_problem(port.com_link);
        return false;
    }
    // The library opens ports by number only, so links supplies one for the device. Zero or less
    // means there is none, and then the short circuit skips portscan; success is portscan
    // returning the same number.
    int n = links.com_for(port);
    if (n > 0 && lib.portscan(n) == n) return true;
    problem = port_open_problem(port.device);
    return false;
}

void print_probe(const SerialPort& port, bool opens, const std::string& problem, bool json) {
    if (!json) {
        std::printf("%s\n       %s\n", port_text(port).c_str(), opens ? "can be opened" : problem.c_str());
        return;
    }
    JsonObject o = port_json(port);
    o.add("opens", opens);
    // The "problem" key is present in both cases, null when the port opens, so a reader of the
    // JSON can rely on it.
    if (opens) o.add_null("problem");
    else
        o.add("problem", problem);
    print_json(o);
}

void print_scan_result(size_t ports, int can_open, bool json) {
    if (json) {
        print_json(JsonObject()
                       .add("event", "result")
                       .add("ports", static_cast<long>(ports))
                       .add("can_open", can_open)
                       .add("exit_code", 0));
    } else {
        std::printf("%d of %zu serial ports can be opened\n", can_open, ports);
    }
}

}  // namespace

int cmd_scan(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1, {{"--max", true}, {"--library", true}, {"--json", false}});
    if (args.wants_help()) {
        std::fputs(scan_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("scan", args.error() + " (see ostrana scan --help)", exit_usage);
    if (!args.positionals().empty()) return fail("scan", "takes no arguments", exit_usage);
    const PortSystem& system = port_system();
    // The system's own default, replaced only by a --max from 1 to 255.
    long max = system.scan_max;
    if (args.has("--max") && !parse_int(args.get("--max"), 1, 255, max))
        return fail("scan", "--max takes a number from 1 to 255", exit_usage);
    const bool json = args.has("--json");
    Session session;
    std::string why;
    if (!session.load(args.get("--library"), why)) {
        // With --json the failure is also told as a result object on stdout, since fail writes to
        // stderr.
        if (json) print_json(JsonObject().add("event", "result").add("message", why).add("exit_code", exit_library));
        return fail("scan", why, exit_library);
    }
    const std::vector<SerialPort> ports = ports_to_probe(system, session.lib, max);
    int found = 0;
    {
        ProbeLinks links;  // goes, with its folder, before the result is told
        for (const auto& p : ports) {
            std::string problem;
            const bool opens = port_opens(p, session.lib, links, problem);
            // Adds 1 for a port that opens and 0 otherwise.
            found += opens;
            print_probe(p, opens, problem, json);
        }
    }
    print_scan_result(ports.size(), found, json);
    return exit_ok;
}

}  // namespace cli
