// ostrana scan: the COM ports that can be opened now.
#include <cstdio>
#include <cstdlib>

#include "args.h"
#include "commands.h"
#include "session.h"
#include "words.h"

namespace cli {

namespace {
const char* scan_help =
    "Usage: ostrana scan [--max N] [--library PATH]\n"
    "\n"
    "Lists the COM ports 1..N (default 32, at most 255) that exist and can be opened now\n"
    "(the library opens ports exclusively, so a port in use by another program is not listed).\n"
    "Note that 'flash', 'exercise' and 'term' open COM1 to COM9 only.\n"
    "\n"
    "Exit codes: 0 listed (even when none can be opened), 1 bad usage, 2 no library.\n";

std::string where(int n) {
#if defined(_WIN32)
    return "COM" + std::to_string(n);
#else
    const char* dir = std::getenv("OSTRANA_COM_DIR");
    if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(n);
    return "/dev/ttyS" + std::to_string(n - 1);
#endif
}
}  // namespace

int cmd_scan(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1, {{"--max", true}, {"--library", true}});
    if (args.wants_help()) {
        std::fputs(scan_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("scan", args.error() + " (see ostrana scan --help)", exit_usage);
    if (!args.positionals().empty()) return fail("scan", "takes no arguments", exit_usage);
    long max = 32;
    if (args.has("--max") && !parse_int(args.get("--max"), 1, 255, max))
        return fail("scan", "--max takes a number from 1 to 255", exit_usage);
    Session session;
    std::string why;
    if (!session.load(args.get("--library"), why)) return fail("scan", why, exit_library);
    int found = 0;
    for (int n = 1; n <= max; ++n) {
        if (session.lib.portscan(n) == n) {
            std::printf("COM%-3d %s\n", n, where(n).c_str());
            ++found;
        }
    }
    std::printf("%d of COM1..COM%ld can be opened\n", found, max);
    return exit_ok;
}

}  // namespace cli
