// ostrana demo: the bundled samples flashed into the simulator, and its flash checked.
#include <cstdio>
#include <fstream>

#include "args.h"
#include "child_process.h"
#include "cmd_check.h"
#include "com_links.h"
#include "commands.h"
#include "flash_port.h"
#include "interrupt.h"
#include "progress.h"
#include "session.h"
#include "sim_process.h"
#include "words.h"

namespace cli {

namespace {

// Runs a whole update against the simulator and then compares the simulated flash with the
// firmware image. cmd_demo finds the simulator and the samples, checks both images, has the
// simulator linked as COM1 in a temporary folder and hands over to flash_port, which flash uses
// too. The order matters: the simulator is stopped before verify_with_image_tool reads its flash
// dump. A failed update, a failed simulator and differing flash end with different codes, and the
// folder is kept for each of them. On Windows the command ends after the argument checks.
constexpr int exit_flash_differs = 9;

const char* demo_help =
    "Usage: ostrana demo [--sim PATH] [--samples DIR] [--library PATH] [--lines]\n"
    "                    [--sim-arg ARG ...] [--reply-wait end|full] [--keep] [-q|-v]\n"
    "                    [--no-sectors-g-j]\n"
    "\n"
    "Starts the controller simulator (ostrana-sim) on a pseudo-terminal linked as COM1 in a\n"
    "private temporary directory, flashes DIR/loader.hex and DIR/firmware.hex through the\n"
    "library with the progress display, stops the simulator and compares its flash with\n"
    "the firmware image's blocks with the image tool's verify (ostrana_image.py, its own\n"
    "reader of the image): \"flash verified: N blocks, M bytes\".\n"
    "\n"
    "  --sim PATH      the simulator (default: $OSTRANA_SIM, else beside this program's\n"
    "                  build tree or install)\n"
    "  --samples DIR   where loader.hex and firmware.hex are (default: the source tree's\n"
    "                  samples, else the install's share/ostrana/samples)\n"
    "  --sim-arg ARG   pass ARG to the simulator, e.g. --sim-arg --no-a-echo (repeatable)\n"
    "  --reply-wait W  how the library reads the loader's replies (see ostrana flash --help)\n"
    "  --keep          keep the temporary directory (transcript, flash dump) after a success;\n"
    "                  it is always kept after a failure\n"
    "  --lines         plain progress lines even on a terminal\n"
    "  --no-sectors-g-j  a refused erase of sector G to J passes (see ostrana flash --help)\n"
    "  -q, --quiet     no progress, only the final lines (and the advice on a failure)\n"
    "  -v, --verbose   also the device, the library and the watchdog in use\n"
    "\n"
    "Exit codes: as for 'ostrana flash' (0 success, 1 usage, 2 library, port or simulator\n"
    "problem, 3 file, 4-7 phase 1-4 failed, 8 stopped), and 9 the simulated flash differs\n"
    "from the firmware image.\n";

bool has_samples(const std::string& dir) {
    // Both files must open for a directory to count; their contents are judged later, by
    // check_images_to_send.
    std::ifstream a(dir + "/loader.hex"), b(dir + "/firmware.hex");
    return a.good() && b.good();
}

std::string find_samples(const std::string& given, std::vector<std::string>& tried) {
    std::vector<std::string> places;
    if (!given.empty()) {
        // A directory given by the user is the only place tried. Falling back to the bundled
        // samples would flash other images than the ones asked for.
        places.push_back(given);
    } else {
#ifdef OSTRANA_SOURCE_SAMPLES
        places.push_back(OSTRANA_SOURCE_SAMPLES);
#endif
#ifdef OSTRANA_INSTALL_SAMPLES
        places.push_back(OSTRANA_INSTALL_SAMPLES);
#endif
        places.push_back(program_directory() + "../share/ostrana/samples");
    }
    for (const auto& p : places) {
        if (has_samples(p)) return p;
        // Places that failed are collected in order, so the caller can list them in its message.
        tried.push_back(p);
    }
    return {};
}

// The image tool's verify of the simulator's flash dump: its lines shown as they come; exit_ok,
// exit_flash_differs (it listed differences), or exit_library (it could not compare, and said why).
int verify_with_image_tool(const std::string& firmware, const std::string& flash_dump) {
    const std::string tool = find_image_tool();
    if (tool.empty())
        return fail("demo", "cannot find the image tool ostrana_image.py to verify the flash", exit_library);
    ChildOptions keep_stderr;
    keep_stderr.merge_stderr = false;  // its complaints reach the user as they are; its findings come here
    keep_stderr.cannot_start = "cannot start the image tool";
    ChildProcess verify;
    std::string why;
    if (!verify.start({tool, "verify", firmware, flash_dump}, why, keep_stderr))
        return fail("demo", why + " (" + tool + ")", exit_library);
    bool listed = false;
    char buf[512];
    int got;
    while ((got = verify.read_some(buf, sizeof buf)) >= 0) {
        if (got == 0) {
            verify.wait_output(1000);
            continue;
        }
        std::fwrite(buf, 1, static_cast<size_t>(got), stdout);
        listed = true;
    }
    std::fflush(stdout);
    const int code = verify.wait();
    if (code == 0) return exit_ok;
    if (code == 1 && listed) return exit_flash_differs;
    return fail("demo", tool + " verify could not compare the flash (exit code " + std::to_string(code) + ")",
                exit_library);
}

// "cannot find WHAT; tried:" and each place tried, then the advice.
std::string not_found(const std::string& what, const std::vector<std::string>& tried, const std::string& advice) {
    std::string why = "cannot find " + what + "; tried:";
    for (const auto& t : tried) why += "\n  " + t;
    return why + "\n  " + advice;
}

// The checks of the command line that need nothing found yet: exit_ok, or the usage failure told.
int check_demo_usage(const Args& args, bool parsed) {
    if (!parsed) return fail("demo", args.error() + " (see ostrana demo --help)", exit_usage);
    if (!args.positionals().empty()) return fail("demo", "takes no arguments", exit_usage);
    if (args.has("--quiet") && args.has("--lines")) return fail("demo", "give one of --lines and --quiet", exit_usage);
    if (!choose_update_settings(args.get("--reply-wait"), args.has("--no-sectors-g-j")))
        return fail("demo", "--reply-wait takes end or full (and so does OSTRANA_REPLY_WAIT)", exit_usage);
    return exit_ok;
}

FlashOptions demo_flash_options(const Args& args, const std::string& samples) {
    FlashOptions options;
    options.quiet = args.has("--quiet");
    options.verbose = args.has("--verbose");
    options.library = args.get("--library");
    options.loader = samples + "/loader.hex";
    options.firmware = samples + "/firmware.hex";
    return options;
}

// The simulator on COM1 of dir, writing its flash and transcript there. --samples may name a
// loader of the user's own: the simulator's ROM is told to run it.
std::vector<std::string> simulator_args(const ComLinkFolder& dir, const std::string& flash_out,
                                        const std::string& loader, const Args& args) {
    std::vector<std::string> sim_args = {
        "--link", dir.com(1), "--flash-out", flash_out, "--transcript", dir.file("transcript.txt"), "--loader", loader};
    for (const auto& a : args.all("--sim-arg")) sim_args.push_back(a);
    return sim_args;
}

// The update into the simulator, then its flash compared with the firmware image. The folder is
// kept (and named) after a failure, and with keep.
int flash_and_verify(const PortFlash& job, SimProcess& process, ComLinkFolder& dir, const std::string& flash_out,
                     bool keep) {
    auto keep_dir = [&](int code) {
        dir.keep();
        std::printf("the simulator's transcript and flash dump are kept in %s\n", dir.path().c_str());
        return code;
    };
    int code = flash_port(job);
    int sim_exit = process.stop();
    if (code != exit_ok) return keep_dir(code);
    if (sim_exit != 0) {
        fail("demo", "the simulator ended with exit code " + std::to_string(sim_exit), exit_library);
        return keep_dir(exit_library);
    }
    code = verify_with_image_tool(job.options.firmware, flash_out);
    if (code != exit_ok || keep) return keep_dir(code);
    return exit_ok;
}

}  // namespace

int cmd_demo(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1,
                             {{"--sim", true},
                              {"--samples", true},
                              {"--library", true},
                              {"--lines", false},
                              {"--sim-arg", true, true},
                              {"--reply-wait", true},
                              {"--keep", false},
                              {"--no-sectors-g-j", false},
                              {"--quiet", false, false, "-q"},
                              {"--verbose", false, false, "-v"}});
    if (args.wants_help()) {
        std::fputs(demo_help, stdout);
        return exit_ok;
    }
    const int usage = check_demo_usage(args, parsed);
    if (usage != exit_ok) return usage;
    if (!simulator_runs_here())
        return fail("demo", "the demo needs the simulator, which runs on Linux only", exit_library);
    std::vector<std::string> tried;
    std::string sim = find_simulator(args.get("--sim"), tried);
    if (sim.empty())
        return fail("demo", not_found("the simulator ostrana-sim", tried, "(give --sim PATH or set OSTRANA_SIM)"),
                    exit_library);
    tried.clear();
    std::string samples = find_samples(args.get("--samples"), tried);
    if (samples.empty())
        return fail("demo", not_found("loader.hex and firmware.hex", tried, "(give --samples DIR)"), exit_file);
    FlashOptions options = demo_flash_options(args, samples);
    PortFlash job;
    job.command = "demo";
    std::string why;
    if (!check_images_to_send("demo", options.loader, options.firmware, false, job.images, why))
        return fail("demo", why, exit_file);
    options.loader_digest = digest_of_file(options.loader);
    options.firmware_digest = digest_of_file(options.firmware);

    install_interrupt_handler();
    // the library reaches the simulator as COM1 of this folder, which also holds its outputs
    ComLinkFolder dir;
    if (!dir.make("ostrana-demo-", why)) return fail("demo", "cannot make a temporary directory", exit_library);
    const std::string flash_out = dir.file("flash.txt");
    const std::vector<std::string> sim_args = simulator_args(dir, flash_out, options.loader, args);

    SimProcess process;
    if (!process.start(sim, sim_args, why)) return fail("demo", why + " (" + sim + ")", exit_library);
    if (!options.quiet)
        std::printf("simulator %s ready on %s, linked as %s/COM1\n", sim.c_str(), process.slave_path().c_str(),
                    dir.path().c_str());

    job.port.com = 1;
    job.port.label = "COM1";
    job.options = options;
    job.style = options.quiet ? ProgressStyle::quiet : args.has("--lines") ? ProgressStyle::lines : default_style();
    return flash_and_verify(job, process, dir, flash_out, args.has("--keep"));
}

}  // namespace cli
