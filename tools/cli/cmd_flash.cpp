// ostrana flash: one update, or several ports at once (see flash_several.cpp).
#include <cstdio>
#include <string>

#include "args.h"
#include "cmd_check.h"
#include "commands.h"
#include "flash_port.h"
#include "interrupt.h"
#include "port_options.h"
#include "progress.h"
#include "watchdog.h"
#include "wire_trace.h"
#include "words.h"

namespace cli {

namespace {

// Checks a whole flash command line and both images before any port is touched, then hands the
// work on. cmd_flash parses the arguments, and the helpers turn them into FlashOptions, a display
// style or a complaint in words, which cmd_flash reports with the usage exit code. Images that
// fail their check end it with the file exit code instead. One port is updated in this process
// through a PortFlash job; several ports go to flash_several with the same options. The order
// matters: the count of positionals is checked before they are indexed, and the options are filled
// before the images are read.
const char* flash_help =
    "Usage: ostrana flash -p|--port N|DEVICE[,...] [-b|--baud 9600|19200|38400] [--library PATH]\n"
    "                     [--answer-timeout SECONDS] [--reply-wait end|full]\n"
    "                     [--json|--lines|-q|-v] [--trace FILE] [--allow-empty]\n"
    "                     [--no-sectors-g-j]\n"
    "                     LOADER FIRMWARE\n"
    "\n"
    "Downloads the LOADER image to the controller's ROM boot loader (phase 1), identifies\n"
    "the loader (phase 2), erases the flash (phase 3) and programs the FIRMWARE image\n"
    "(phase 4). Both images are ASCII-hex boot tables; they are checked before anything\n"
    "is sent.\n"
    "\n"
    "  -p, --port PORT   COM number (1 to 9), or on Linux a device path or a name of\n"
    "                    /dev/serial/by-id (mapped to COM1 through a private\n"
    "                    OSTRANA_COM_DIR); usb-serial:SERIAL or usb:VID:PID for the one USB\n"
    "                    adapter with that serial number or vendor and product; a\n"
    "                    comma-separated list (\"1,2\" or \"1, 2\")\n"
    "                    flashes several ports at once, one process per port.\n"
    "                    Default: $OSTRANA_PORT\n"
    "  -b, --baud B      line speed after opening (the library opens at 38400).\n"
    "                    Default: $OSTRANA_BAUD\n"
    "  --library PATH    the library to load (default: $OSTRANA_LIBRARY, beside this\n"
    "                    program, or the system's search)\n"
    "  --answer-timeout SECONDS\n"
    "                    stop the update when its state and progress have stood still\n"
    "                    this long beyond what the step's own exchanges may take, saying\n"
    "                    what was awaited (at least 5; 0 waits for ever: the library itself\n"
    "                    waits for an erase or a write without limit).\n"
    "                    Default: $OSTRANA_ANSWER_TIMEOUT, else 60\n"
    "  --reply-wait end|full\n"
    "                    end: each reply is read to the length this loader's first\n"
    "                    reply of its kind had (a short \"OK\\r\" costs no read time-out),\n"
    "                    and a byte outside the replies or a reply unlike the first fails\n"
    "                    the update (results -9, -10); full: each reply is read to its\n"
    "                    count or its read time-out, as a host that loads the library\n"
    "                    itself gets.\n"
    "                    Default: $OSTRANA_REPLY_WAIT, else end\n"
    "  --json            one JSON object per line: progress, notes and the final result\n"
    "                    (several ports: a summary object at the end); schema in the README\n"
    "  --lines           plain progress lines even on a terminal\n"
    "  -q, --quiet       no progress, only the final line (and the advice on a failure)\n"
    "  -v, --verbose     also the device, the library and the watchdog in use\n"
    "  --trace FILE      (Linux) record every byte both ways with time stamps, relayed\n"
    "                    through a pseudo-terminal between the library and the device\n"
    "  --allow-empty     flash a firmware image that holds no block (every sector is\n"
    "                    erased, nothing programmed); refused without it\n"
    "  --no-sectors-g-j  the part has no flash sectors G to J: a refused erase of one of\n"
    "                    them ends the erase and the update goes on (the final line says\n"
    "                    where the erase seems to have ended). Without it such a refusal\n"
    "                    fails the update in phase 3 (result -8), naming the sector\n"
    "  --report          machine lines for a parent program in place of the display:\n"
    "                    \"@progress STATE PERCENT MS\" and \"@final STATE RESULT MS\n"
    "                    PERCENT ERASE_STEP\"\n"
    "\n"
    "Progress: the phase by name, its percentage (with the bytes done in phases 1 and 4)\n"
    "and the elapsed time; a bar on a terminal, else one line per phase change and per\n"
    "10 % step. Ctrl-C stops the update and waits for its final state. A failure ends\n"
    "with a line of advice on stderr.\n"
    "\n";

// --answer-timeout, else OSTRANA_ANSWER_TIMEOUT, into seconds (neither: seconds is left as it
// is); false with why when it is not a time the watchdog takes.
bool read_answer_timeout(const Args& args, double& seconds, std::string& why) {
    // The option wins over the environment variable. An empty result counts as not given: the test
    // below is skipped, seconds keeps the caller's value and the function returns true.
    const std::string answer_timeout = args.get("--answer-timeout", environment("OSTRANA_ANSWER_TIMEOUT"));
    // Names the source the value came from, so that the message points at the option or at the
    // variable the user has to correct.
    const char* answer_timeout_name = args.has("--answer-timeout") ? "--answer-timeout" : "OSTRANA_ANSWER_TIMEOUT";
    // Two tests in order: the text must parse as a number, then the number must be one the
    // watchdog accepts. With the minimum of 5 that the help states, "3" parses but is refused,
    // while "0" passes and means no watchdog. seconds may already be overwritten when the second
    // test fails, so a caller must not use it after false.
    if (!answer_timeout.empty() &&
        (!parse_seconds(answer_timeout, 86400, seconds) || !answer_timeout_allowed(seconds))) {
        // The cast to int keeps the minimum readable: std::to_string on a floating-point value
        // would print six decimals.
        why = std::string(answer_timeout_name) + " takes a number of seconds, at least " +
              std::to_string(static_cast<int>(min_answer_timeout)) +
              " (a sound update is still for up to 3 s), or 0 to wait for ever";
        return false;
    }
    return true;
}

// The display, the library, the images and what the update allows, as the command line says.
void take_flash_options(const Args& args, FlashOptions& options) {
    // baud and answer_timeout are not set here; cmd_flash fills them itself, and adds the digests
    // once the images have passed their check.
    options.json = args.has("--json");
    options.quiet = args.has("--quiet");
    options.verbose = args.has("--verbose");
    options.library = args.get("--library");
    // Indexes without a check: the caller must already have made sure that there are exactly two
    // positionals, loader first and firmware second.
    options.loader = args.positionals()[0];
    options.firmware = args.positionals()[1];
    options.allow_empty = args.has("--allow-empty");
    options.no_sectors_g_j = args.has("--no-sectors-g-j");
}

// --report and --trace take one port, and --trace a system that has the relay: the misuse in
// words, or "".
std::string trace_report_problem(const Args& args, size_t port_count) {
    // The report lines carry a state, a percentage and times but no port, so lines from two ports
    // could not be told apart. In the same way --trace names a single file.
    if (port_count > 1 && args.has("--report")) return "--report takes one port";
    if (port_count > 1 && args.has("--trace")) return "--trace takes one port";
    // an option this system lacks is bad usage, as ports --unlock is here: refused before anything is read
    if (args.has("--trace") && wire_trace_missing()) return std::string("--trace: ") + wire_trace_missing();
    return "";
}

// Reads json and quiet from options, so take_flash_options must have run first. cmd_flash has
// already refused more than one of the four display options, so the order of the tests does not
// decide between them; with none given, default_style() chooses. --verbose is no style and may go
// with any of them.
ProgressStyle display_style(const Args& args, const FlashOptions& options) {
    return args.has("--report")  ? ProgressStyle::report
           : options.json        ? ProgressStyle::json
           : options.quiet       ? ProgressStyle::quiet
           : args.has("--lines") ? ProgressStyle::lines
                                 : default_style();
}

}  // namespace

int cmd_flash(int argc, char** argv) {
    Args args;
    // argv starts at the command's own name, so parsing begins at 1. The result is kept rather
    // than acted on at once, because a request for help is answered first.
    bool parsed = args.parse(argc, argv, 1,
                             {{"--port", true, false, "-p"},
                              {"--baud", true, false, "-b"},
                              {"--library", true},
                              {"--lines", false},
                              {"--report", false},
                              {"--json", false},
                              {"--quiet", false, false, "-q"},
                              {"--verbose", false, false, "-v"},
                              {"--answer-timeout", true},
                              {"--reply-wait", true},
                              {"--trace", true},
                              {"--allow-empty", false},
                              {"--no-sectors-g-j", false}});
    if (args.wants_help()) {
        std::fputs(flash_help, stdout);
        std::fputs(exit_code_help(), stdout);
        return exit_ok;
    }
    // From here to the image check each refusal is bad usage, and nothing has been sent to a
    // device.
    if (!parsed) return fail("flash", args.error() + " (see ostrana flash --help)", exit_usage);
    PortOptions line;
    std::string why;
    // The true lets --port hold a list, which flash can handle; term passes false here.
    if (!read_port_options("flash", args, true, line, why)) return fail("flash", why, exit_usage);
    // Guards the two unchecked indexes in take_flash_options.
    if (args.positionals().size() != 2)
        return fail("flash", "give the two images: LOADER FIRMWARE (see ostrana flash --help)", exit_usage);
    FlashOptions options;
    options.baud = line.baud;
    // options.answer_timeout still holds its default of 60 here and keeps it when neither the
    // option nor the variable is given.
    if (!read_answer_timeout(args, options.answer_timeout, why)) return fail("flash", why, exit_usage);
    // The reply-wait choice is handed over here and has no field in FlashOptions. --no-sectors-g-j
    // goes both ways: in here, and into the options through take_flash_options.
    if (!choose_update_settings(args.get("--reply-wait"), args.has("--no-sectors-g-j")))
        return fail("flash", "--reply-wait takes end or full (and so does OSTRANA_REPLY_WAIT)", exit_usage);
    // Each has() adds 0 or 1, so --json with --quiet makes 2 and is refused below.
    int displays = args.has("--json") + args.has("--lines") + args.has("--quiet") + args.has("--report");
    if (displays > 1) return fail("flash", "give one of --json, --lines, --quiet and --report", exit_usage);
    take_flash_options(args, options);
    const std::vector<PortSpec>& ports = line.ports;
    const std::string misfit = trace_report_problem(args, ports.size());
    if (!misfit.empty()) return fail("flash", misfit, exit_usage);

    // The library's own reader and rules: what it would refuse is refused here, with the reason
    // (with several ports, again in every child; the parent keeps none of the data).
    PortFlash job;
    // The port as the user wrote it, for the failure message: at that point no update has started
    // that could name its port.
    const std::string port_text = args.get("--port", environment("OSTRANA_PORT"));
    if (!check_images_to_send("flash", options.loader, options.firmware, options.allow_empty, job.images, why))
        return fail_before_update("flash", options, port_text, -1, why, exit_file);
    // Taken after the check, so the options carry digests only for accepted images, and before the
    // branch, so that one port and several ports both get them.
    options.loader_digest = digest_of_file(options.loader);
    options.firmware_digest = digest_of_file(options.firmware);
    // Leaves before the rest of job is filled: its port, style and trace file serve the update of
    // a single port in this process.
    if (ports.size() > 1) return flash_several(ports, options);

    // Set up before the update starts, so that Ctrl-C during it can lead to an orderly stop
    // instead of ending the process at once.
    install_interrupt_handler();
    job.port = ports[0];
    job.options = options;
    job.style = display_style(args, options);
    // Has no field in FlashOptions, so it is read from args. trace_report_problem has already
    // limited it to one port and to a system that has the relay.
    job.trace_file = args.get("--trace");
    return flash_port(job);
}

}  // namespace cli
