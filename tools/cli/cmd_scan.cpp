// ostrana scan: which of the machine's serial ports the library can open now.
#include <algorithm>
#include <cstdio>

#include "args.h"
#include "com_links.h"
#include "commands.h"
#include "port_list.h"
#include "port_problem.h"
#include "port_view.h"
#include "session.h"
#include "words.h"

namespace cli {

namespace {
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
#if defined(_WIN32)
    long max = 32;
#else
    long max = 255;
#endif
    // Without --max the test stops at has(), so the platform's default set above stays. With it
    // the number must lie from 1 to 255; 0 and 256 are both bad usage.
    if (args.has("--max") && !parse_int(args.get("--max"), 1, 255, max))
        return fail("scan", "--max takes a number from 1 to 255", exit_usage);
    const bool json = args.has("--json");
    Session session;
    std::string why;
    // Nothing is listed before the library is loaded, because each probe needs it. With --json a
    // failure is told twice: as the result object on stdout and as the line on stderr.
    if (!session.load(args.get("--library"), why)) {
        if (json) print_json(JsonObject().add("event", "result").add("message", why).add("exit_code", exit_library));
        return fail("scan", why, exit_library);
    }
    std::vector<SerialPort> ports;
    // The limit is inclusive: with --max 9 a port at COM9 stays and one at COM12 is dropped,
    // before any probing, so it is not counted in the totals either.
    for (const auto& p : list_serial_ports(machine_roots()))
        if (p.com <= max) ports.push_back(p);
#if defined(_WIN32)
    // a port the system does not list (some virtual ports, Wine's later links) may still open:
    // the numbers up to N are probed too, and shown when they open
    std::vector<SerialPort> unlisted;
    for (int n = 1; n <= max; ++n) {
        bool listed = false;
        for (const auto& p : ports) listed = listed || p.com == n;
        // A number already in the list is skipped so that no port is shown twice. portscan answers
        // with the number itself when the port opened, so another answer means there is nothing to
        // show for n.
        if (listed || session.lib.portscan(n) != n) continue;
        SerialPort p;
        p.com = n;
        p.kind = "com";
        p.device = "\\\\.\\COM" + std::to_string(n);
        unlisted.push_back(p);
    }
    ports.insert(ports.end(), unlisted.begin(), unlisted.end());
    // The unlisted ports were added at the end; sorting by number puts them among the listed ones.
    // With COM1 and COM5 listed and COM3 found by probing, the output runs 1, 3, 5.
    std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) { return a.com < b.com; });
#endif
    int found = 0;
    {
#if !defined(_WIN32)
        // Devices without a COM number are probed as COM1, COM2, ... of a private folder.
        ComLinkFolder links;
        int linked = 0;
        // the COM number under which the library now reaches device; 0 when it cannot be linked
        auto link = [&](const std::string& device) {
            std::string reason;
            if (!links.made() && !links.make("ostrana-scan-", reason)) return 0;
            if (linked == 255 || !links.link(linked + 1, device, reason)) return 0;
            return ++linked;
        };
#endif
        for (const auto& p : ports) {
            bool opens = false;
            std::string problem;
            // A dangling link has no device to open, so it is not probed; the reason is asked for
            // the link itself.
            if (p.dangling) {
                problem = port_open_problem(p.com_link);
            } else {
#if defined(_WIN32)
                int n = p.com;
#else
                int n = link(resolved_path(p.device));
#endif
                // 0 means that no link could be made; such a device counts as not openable,
                // without a call to the library.
                opens = n > 0 && session.lib.portscan(n) == n;
                // The reason is asked for the device's own path, not for the temporary number,
                // which would mean nothing to the user.
                if (!opens) problem = port_open_problem(p.device);
            }
            // The bool counts as 1 or 0, so found is the number of ports that opened.
            found += opens;
            if (json) {
                JsonObject o = port_json(p);
                o.add("opens", opens);
                // The "problem" key is in each port object, null when the port opened, so a reader
                // need not test whether it exists.
                if (opens) o.add_null("problem");
                else
                    o.add("problem", problem);
                print_json(o);
            } else {
                std::printf("%s\n       %s\n", port_text(p).c_str(), opens ? "can be opened" : problem.c_str());
            }
        }
    }
    if (json) {
        print_json(JsonObject()
                       .add("event", "result")
                       .add("ports", static_cast<long>(ports.size()))
                       .add("can_open", found)
                       .add("exit_code", 0));
    } else {
        std::printf("%d of %zu serial ports can be opened\n", found, ports.size());
    }
    return exit_ok;
}

}  // namespace cli
