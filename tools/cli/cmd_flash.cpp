// ostrana flash: one update, or several ports at once (see flash_several.cpp).
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "cmd_check.h"
#include "interrupt.h"
#include "progress.h"
#include "session.h"
#include "update_run.h"
#include "words.h"

namespace cli {

namespace {

const char* flash_help =
    "Usage: ostrana flash --port N|DEVICE[,...] [--baud 9600|19200|38400] [--library PATH]\n"
    "                     [--lines] LOADER FIRMWARE\n"
    "\n"
    "Downloads the LOADER image to the controller's ROM boot loader (phase 1), identifies\n"
    "the loader (phase 2), erases the flash (phase 3) and programs the FIRMWARE image\n"
    "(phase 4). Both images are ASCII-hex boot tables; they are checked before anything\n"
    "is sent.\n"
    "\n"
    "  --port N|DEVICE   COM number (1 to 9), or on Linux a device path (mapped to COM1\n"
    "                    through a private OSTRANA_COM_DIR); a comma-separated list\n"
    "                    flashes several ports at once, one process per port (Linux)\n"
    "  --baud B          line speed after opening (the library opens at 38400)\n"
    "  --library PATH    the library to load (default: $OSTRANA_LIBRARY, beside this\n"
    "                    program, or the system's search)\n"
    "  --lines           plain progress lines even on a terminal\n"
    "  --report          machine lines for a parent program in place of the display:\n"
    "                    \"@progress STATE PERCENT MS\" and \"@final STATE RESULT MS\"\n"
    "\n"
    "Progress: the phase by name, its percentage (with the bytes done in phases 1 and 4)\n"
    "and the elapsed time; a bar on a terminal, else one line per phase change and per\n"
    "10 % step. Ctrl-C stops the update and waits for its final state.\n"
    "\n";

}  // namespace

int cmd_flash(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1,
                             {{"--port", true}, {"--baud", true}, {"--library", true}, {"--lines", false},
                              {"--report", false}});
    if (args.wants_help()) {
        std::fputs(flash_help, stdout);
        std::fputs(exit_code_help(), stdout);
        return exit_ok;
    }
    if (!parsed) return fail("flash", args.error() + " (see ostrana flash --help)", exit_usage);
    if (!args.has("--port")) return fail("flash", "--port is required (see ostrana flash --help)", exit_usage);
    if (args.positionals().size() != 2)
        return fail("flash", "give the two images: LOADER FIRMWARE (see ostrana flash --help)", exit_usage);
    std::string baud = args.get("--baud");
    if (args.has("--baud") && !valid_baud(baud))
        return fail("flash", "--baud takes 9600, 19200 or 38400", exit_usage);
    std::vector<PortSpec> ports;
    std::string why;
    if (!parse_port_list(args.get("--port"), ports, why)) return fail("flash", why, exit_usage);
    const std::string& loader = args.positionals()[0];
    const std::string& firmware = args.positionals()[1];

    image::ImageCheck loader_image, firmware_image;
    if (!check_images_before_sending("flash", loader, firmware, loader_image, firmware_image)) return exit_file;

    if (ports.size() > 1) {
        if (args.has("--report")) return fail("flash", "--report takes one port", exit_usage);
        return flash_several(ports, baud, args.get("--library"), loader, firmware);
    }

    install_interrupt_handler();
    Session session;
    PortSpec port = ports[0];
    if (!session.map_port(port, why) || !session.load(args.get("--library"), why) ||
        !session.open(port, baud, why))
        return fail("flash", why, exit_library);

    ProgressStyle style = args.has("--report")  ? ProgressStyle::report
                          : args.has("--lines") ? ProgressStyle::lines
                                                : default_style();
    ByteTotals totals{static_cast<std::uint32_t>(loader_image.data.size()),
                      static_cast<std::uint32_t>(firmware_image.data.size())};
    auto progress = make_progress(style, totals);
    if (style != ProgressStyle::report)
        progress->note("flashing " + port.label + ": loader " + loader + ", firmware " + firmware);
    UpdateOutcome outcome = run_update(session.lib, loader, firmware, *progress);
    if (!outcome.started)
        return fail("flash", "the library refused to start the update (an update or the exercise is at work)",
                    exit_library);
    return exit_code_for(outcome.state, outcome.result);
}

}  // namespace cli
