// ostrana: the command-line host of the Ostrana library.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_check.h"
#include "commands.h"
#include "ostrana_version.h"
#include "words.h"

namespace {

const char* top_help =
    "Usage: ostrana COMMAND [OPTIONS]\n"
    "\n"
    "Updates the firmware of a motion controller over a serial line, and talks to the\n"
    "controllers on that line, through the Ostrana library (loaded by name at run time).\n"
    "\n"
    "Commands:\n"
    "  flash      download the loader and program the firmware (one port or several)\n"
    "  check      check the two images as an update would, sending nothing\n"
    "  ports      list the serial devices of this machine\n"
    "  scan       probe those ports: which can be opened now\n"
    "  exercise   move axes 1 and 2 until Ctrl-C\n"
    "  term       send bytes to the line and show the reply\n"
    "  demo       flash the bundled sample images into the controller simulator\n"
    "\n"
    "'ostrana COMMAND --help' describes each command.\n"
    "The library is found by --library PATH, else $OSTRANA_LIBRARY, else beside this program,\n"
    "else by the system's search. On Linux, COM n is $OSTRANA_COM_DIR/COM<n> when that is set,\n"
    "else /dev/ttyS<n-1>; a device path given to --port is mapped to COM1 for you.\n";

}  // namespace

namespace cli {
int fail(const char* cmd, const std::string& text, int code) {
    std::fprintf(stderr, "ostrana %s: %s\n", cmd, text.c_str());
    return code;
}
}  // namespace cli

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // a closed pipe on stdout must not end an update half way: writes then fail, and the
    // update goes on to its end and its exit code
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 2) {
        std::fputs(top_help, stderr);
        return cli::exit_usage;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        if (cmd == "help" && argc > 2) {
            // "ostrana help flash" is "ostrana flash --help"
            char help_flag[] = "--help";
            char* sub[] = {argv[2], help_flag, nullptr};
            std::string name = argv[2];
            if (name == "flash") return cli::cmd_flash(2, sub);
            if (name == "check") return cli::cmd_check(2, sub);
            if (name == "scan") return cli::cmd_scan(2, sub);
            if (name == "ports") return cli::cmd_ports(2, sub);
            if (name == "exercise") return cli::cmd_exercise(2, sub);
            if (name == "term") return cli::cmd_term(2, sub);
            if (name == "demo") return cli::cmd_demo(2, sub);
            std::fprintf(stderr, "ostrana: no command '%s'\n", argv[2]);
            return cli::exit_usage;
        }
        std::fputs(top_help, stdout);
        std::fputs("\n", stdout);
        std::fputs(cli::exit_code_help(), stdout);
        return cli::exit_ok;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::printf("ostrana %s\n", OSTRANA_VERSION_TEXT);
        return cli::exit_ok;
    }
    int sub_argc = argc - 1;
    char** sub_argv = argv + 1;
    if (cmd == "flash") return cli::cmd_flash(sub_argc, sub_argv);
    if (cmd == "check") return cli::cmd_check(sub_argc, sub_argv);
    if (cmd == "scan") return cli::cmd_scan(sub_argc, sub_argv);
    if (cmd == "ports") return cli::cmd_ports(sub_argc, sub_argv);
    if (cmd == "exercise") return cli::cmd_exercise(sub_argc, sub_argv);
    if (cmd == "term") return cli::cmd_term(sub_argc, sub_argv);
    if (cmd == "demo") return cli::cmd_demo(sub_argc, sub_argv);
    std::fprintf(stderr, "ostrana: no command '%s' (try 'ostrana --help')\n", cmd.c_str());
    return cli::exit_usage;
}
