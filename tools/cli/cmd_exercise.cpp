// ostrana exercise: the library's two-axis exercise until Ctrl-C (or --for SECONDS).
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "platform/monotonic.h"
#include "port_options.h"
#include "session.h"
#include "words.h"

namespace cli {

namespace {
// Starts the library's exercise on one port, waits for Ctrl-C or the time limit, and stops it
// again. The movement itself runs in the library between start_test and stop_test; cmd_exercise
// only polls meanwhile. Stopping takes two steps, since stop_test returns while closing commands
// may still be going out, and init_dll is then called until it accepts.
const char* exercise_help =
    "Usage: ostrana exercise -p|--port N|DEVICE [-b|--baud 9600|19200|38400] [--library PATH]\n"
    "                        [--for SECONDS]\n"
    "\n"
    "Sends \"MR1000\" to the controllers at addresses 1 and 2, again and again, until Ctrl-C\n"
    "(or until SECONDS have passed); then stops, and the library sends \"GH\" to both.\n"
    "Nothing is read back.\n"
    "\n"
    "  -p, --port    COM number (1 to 9), device path or by-id name (default $OSTRANA_PORT)\n"
    "  -b, --baud    line speed after opening (default $OSTRANA_BAUD, else 38400)\n"
    "  --library     the library to load\n"
    "  --for SECONDS stop by itself after this long\n"
    "\n"
    "Exit codes: 0 ran and stopped, 1 bad usage, 2 library or port problem, or the exercise\n"
    "was refused (an update is at work).\n";
}  // namespace

int cmd_exercise(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(
        argc, argv, 1,
        {{"--port", true, false, "-p"}, {"--baud", true, false, "-b"}, {"--library", true}, {"--for", true}});
    if (args.wants_help()) {
        std::fputs(exercise_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("exercise", args.error() + " (see ostrana exercise --help)", exit_usage);
    PortOptions line;
    std::string why;
    if (!read_port_options("exercise", args, false, line, why)) return fail("exercise", why, exit_usage);
    if (!args.positionals().empty()) return fail("exercise", "takes no arguments", exit_usage);
    long limit = -1;
    if (args.has("--for") && !parse_int(args.get("--for"), 1, 86400, limit))
        return fail("exercise", "--for takes a number of seconds", exit_usage);
    PortSpec& port = line.ports[0];

    install_interrupt_handler();
    Session session;
    if (!session.connect(port, args.get("--library"), line.baud, why)) return fail("exercise", why, exit_library);
    if (session.lib.start_test() != 0)
        return fail("exercise", "the library refused to start the exercise", exit_library);
    std::printf("exercising axes 1 and 2 on %s; %s\n", port.label.c_str(),
                limit > 0 ? "stops by itself or on Ctrl-C" : "Ctrl-C stops");
    std::fflush(stdout);
    const double t0 = platform::monotonic_seconds();
    while (!interrupted()) {
        double s = platform::monotonic_seconds() - t0;
        if (limit > 0 && s >= static_cast<double>(limit)) break;
        sleep_ms(50);
    }
    session.lib.stop_test();
    // init_dll refuses while the exercise thread still sends its closing "GH" commands
    int waited = 0;
    while (session.lib.init_dll() != 0 && waited < 10000) {
        sleep_ms(20);
        waited += 20;
    }
    if (waited >= 10000) return fail("exercise", "the exercise did not end within 10 s", exit_library);
    double s = platform::monotonic_seconds() - t0;
    std::printf("exercise stopped after %.1f s; \"GH\" sent to axes 1 and 2\n", s);
    return exit_ok;
}

}  // namespace cli
