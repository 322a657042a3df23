// ostrana: the command-line host of the Ostrana library.
#include <cstdio>
#include <cstring>
#include <string>

#include "child_process.h"
#include "cmd_check.h"
#include "commands.h"
#include "json.h"
#include "ostrana_version.h"
#include "words.h"

namespace {

// The subcommands: the help's list and the dispatch (and, through the help, the man page).
struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv);
    bool takes_json;  // --json: its usage errors are a JSON line too
};
const Subcommand subcommands[] = {
    {"flash", "download the loader and program the firmware (one port or several)", cli::cmd_flash, true},
    {"check", "check the two images as an update would, sending nothing", cli::cmd_check, true},
    {"ports", "list the serial devices of this machine", cli::cmd_ports, true},
    {"scan", "probe those ports: which can be opened now", cli::cmd_scan, true},
    {"exercise", "move axes 1 and 2 until Ctrl-C", cli::cmd_exercise, false},
    {"term", "send bytes to the line and show the reply", cli::cmd_term, false},
    {"demo", "flash the bundled sample images into the controller simulator", cli::cmd_demo, false},
};

// Set when --json is among a JSON command's options, however the rest of them parse.
bool usage_as_json = false;

bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return false;
        if (a == "--json") return true;
    }
    return false;
}

// Exact, case-sensitive match; null when there is no such command, which both callers turn into a
// usage error.
const Subcommand* find_subcommand(const std::string& name) {
    for (const auto& c : subcommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string top_help() {
    std::string text =
        "Usage: ostrana COMMAND [OPTIONS]\n"
        "\n"
        "Updates the firmware of a motion controller over a serial line, and talks to the\n"
        "controllers on that line, through the Ostrana library (loaded by name at run time).\n"
        "\n"
        "Commands:\n";
    for (const auto& c : subcommands) {
        char line[160];
        // Names are padded to 11 columns, so "flash" is followed by six blanks and the summaries
        // line up. A row longer than the buffer would be cut, its newline included.
        std::snprintf(line, sizeof line, "  %-11s%s\n", c.name, c.summary);
        text += line;
    }
    return text +
           "\n"
           "'ostrana COMMAND --help' describes each command.\n"
           "The library is found by --library PATH, else $OSTRANA_LIBRARY, else beside this program,\n"
           "else by the system's search. On Linux, COM n is $OSTRANA_COM_DIR/COM<n> when that is set,\n"
           "else /dev/ttyS<n-1>; a device path given to --port is mapped to COM1 for you.\n";
}

}  // namespace

namespace cli {
int fail(const char* cmd, const std::string& text, int code) {
    std::fprintf(stderr, "ostrana %s: %s\n", cmd, text.c_str());
    // a program reading the JSON lines learns of the refusal on the stream it reads
    if (code == exit_usage && usage_as_json)
        print_json(JsonObject().add("event", "result").add("exit_code", code).add("message", text));
    return code;
}
}  // namespace cli

int main(int argc, char** argv) {
    cli::survive_closed_stdout();
    if (argc < 2) {
        std::fputs(top_help().c_str(), stderr);
        return cli::exit_usage;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        if (cmd == "help" && argc > 2) {
            // "ostrana help flash" is "ostrana flash --help"
            char help_flag[] = "--help";
            char* sub[] = {argv[2], help_flag, nullptr};
            if (const Subcommand* c = find_subcommand(argv[2])) return c->run(2, sub);
            std::fprintf(stderr, "ostrana: no command '%s'\n", argv[2]);
            return cli::exit_usage;
        }
        std::fputs(top_help().c_str(), stdout);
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
    if (const Subcommand* c = find_subcommand(cmd)) {
        usage_as_json = c->takes_json && asks_for_json(sub_argc, sub_argv);
        return c->run(sub_argc, sub_argv);
    }
    std::fprintf(stderr, "ostrana: no command '%s' (try 'ostrana --help')\n", cmd.c_str());
    return cli::exit_usage;
}
