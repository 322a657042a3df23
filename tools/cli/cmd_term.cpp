// ostrana term: send bytes to the line, then show what comes back.
#include <cstdio>
#include <vector>

#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "port_list.h"
#include "port_options.h"
#include "session.h"
#include "term_session.h"
#include "term_text.h"
#include "words.h"

namespace cli {

namespace {
// Sends bytes to a serial line and shows the reply, or runs an interactive terminal on it.
// cmd_term settles everything that can be wrong with the command line first, including turning the
// text or hex into bytes, and only then connects and flushes. After that either
// interactive_session or send_and_show_reply works on the open session's library, which cmd_term
// owns until they return.
const char* term_help =
    "Usage: ostrana term -p|--port N|DEVICE [-b|--baud 9600|19200|38400] [--library PATH]\n"
    "                    (--text TEXT | --hex \"41 0D\") [--read N]\n"
    "       ostrana term -p|--port N|DEVICE -i|--interactive [--show-hex] [--log FILE] [...]\n"
    "\n"
    "Sends the bytes, then reads up to N bytes of reply (default 64; 0 reads nothing), each\n"
    "read ending with the library's read time-out, and prints the reply as text and as hex.\n"
    "\n"
    "Interactive (-i): a terminal on the line. Each key goes out as it is typed (Enter sends\n"
    "CR, the controller's line end; nothing is echoed but what the line sends back); what\n"
    "arrives is shown as text (bytes that are not printable as \\xNN). Ctrl-] ends the session;\n"
    "from a pipe, the bytes go out as they are and the end of the input ends it, once the\n"
    "replies have come. A line that goes away (adapter unplugged) ends it at once (exit 2).\n"
    "\n"
    "  -p, --port    COM number (1 to 9), device path or by-id name (default $OSTRANA_PORT)\n"
    "  -b, --baud    line speed after opening (default $OSTRANA_BAUD, else 38400)\n"
    "  --library     the library to load\n"
    "  --read N      bytes of reply to read\n"
    "  --text TEXT   the text to send; \\r \\n \\t \\\\ and \\xNN stand for those bytes,\n"
    "                e.g. --text 'CS\\r'\n"
    "  --hex BYTES   hex pairs separated by blanks, e.g. --hex \"01 30 47 48 0D\"\n"
    "  -i, --interactive\n"
    "                the terminal session described above\n"
    "  --show-hex    (-i) arrivals as lines of hex bytes with their text beside\n"
    "  --log FILE    (-i) record the session: time, direction, hex bytes and text a line\n"
    "\n"
    "Exit codes: 0 sent (a missing reply is reported, not an error), 1 bad usage,\n"
    "2 library or port problem.\n";

// The options that do not go with the mode asked for, in words; "" when they all do.
std::string mode_problem(const Args& args, bool interactive) {
    // Checks the mix of options only, not their values. The order lets a stray option be named
    // before a missing one.
    if (interactive && (args.has("--text") || args.has("--hex") || args.has("--read")))
        return "-i takes what is typed: give no --text, --hex or --read";
    if (!interactive && (args.has("--show-hex") || args.has("--log"))) return "--show-hex and --log go with -i";
    // Equality catches both faults at once: neither given (false == false) and both given (true ==
    // true). Past this test, a call without -i has exactly one of them.
    if (!interactive && args.has("--text") == args.has("--hex")) return "give one of --text and --hex, or -i";
    return "";
}

int interactive_session(OstranaLibrary& lib, const Args& args, const std::string& device) {
    // Installed before the session begins, so that a stop signal during it reaches the handler
    // rather than ending the process by default.
    install_interrupt_handler();
    TermSessionOptions options;
    options.hex = args.has("--show-hex");
    options.log_path = args.get("--log");
    // The device path goes along beside the open library because the session watches the device
    // itself for a hang-up.
    options.device = device;
    std::string why;
    if (!run_term_session(lib, options, why)) return fail("term", why, exit_library);
    return exit_ok;
}

// The bytes sent, then up to to_read bytes of reply read and shown as hex and as text.
int send_and_show_reply(OstranaLibrary& lib, const std::vector<unsigned char>& out, size_t to_read) {
    int sent = lib.sendarray(out.data(), static_cast<int>(out.size()));
    // A negative count means that the port is gone, so there is no point in waiting for a reply.
    if (sent < 0) return fail("term", "the port closed", exit_library);
    // The label is padded to 18 columns so that short labels leave the hex in the same place; a
    // longer one pushes it to the right.
    std::printf("%-18s%s\n", ("sent " + counted(static_cast<unsigned>(sent), "byte") + ":").c_str(),
                hex_text(out.data(), out.size()).c_str());
    // --read 0 asks for no reply, so this returns without waiting for a read time-out.
    if (to_read == 0) return exit_ok;

    std::vector<unsigned char> reply(to_read);
    size_t got = 0;
    // Collects a reply that arrives in pieces. With 64 wanted and reads of 10, 20 and 0 bytes, the
    // requests are for 64, 54 and 34 bytes, and got ends at 30. The wait ends when the buffer is
    // full or when a read brings nothing.
    while (got < reply.size()) {
        int n = lib.readarray(reply.data() + got, static_cast<int>(reply.size() - got));
        // Zero and negative results both end the loop, before the cast to size_t could turn a
        // negative one into a huge count. What came earlier is still shown.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Silence on the line is reported but is a success, as the bytes did go out.
    if (got == 0) {
        std::printf("no reply within the read time-out\n");
        return exit_ok;
    }
    // Only the first got bytes are shown; the rest of the buffer is still the zeros it was created
    // with.
    std::printf("%-18s%s\n", ("received " + counted(got, "byte") + ":").c_str(), hex_text(reply.data(), got).c_str());
    std::printf("as text:           \"%s\"\n", escaped_text(reply.data(), got).c_str());
    return exit_ok;
}

}  // namespace

int cmd_term(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1,
                             {{"--port", true, false, "-p"},
                              {"--baud", true, false, "-b"},
                              {"--library", true},
                              {"--text", true},
                              {"--hex", true},
                              {"--read", true},
                              {"--interactive", false, false, "-i"},
                              {"--show-hex", false},
                              {"--log", true}});
    if (args.wants_help()) {
        std::fputs(term_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("term", args.error() + " (see ostrana term --help)", exit_usage);
    PortOptions line;
    std::string why;
    // The false asks for a single port, as the code below uses only line.ports[0].
    if (!read_port_options("term", args, false, line, why)) return fail("term", why, exit_usage);
    if (!args.positionals().empty()) return fail("term", "takes no arguments", exit_usage);
    const bool interactive = args.has("--interactive");
    const std::string mixed = mode_problem(args, interactive);
    if (!mixed.empty()) return fail("term", mixed, exit_usage);
    // 64 stays unless --read is given. The limit of 65536 keeps the buffer small and the later
    // casts to size_t and int without loss.
    long to_read = 64;
    if (args.has("--read") && !parse_int(args.get("--read"), 0, 65536, to_read))
        return fail("term", "--read takes a number of bytes (0 to 65536)", exit_usage);
    std::vector<unsigned char> out;
    // Done before connecting, so that a mistyped escape or hex pair ends as bad usage without the
    // port being opened. In interactive mode out stays empty and is not used.
    if (!interactive) {
        // mode_problem has made sure that exactly one of the two is given, so no --text means
        // --hex.
        bool ok = args.has("--text") ? unescape_text(args.get("--text"), out, why)
                                     : parse_hex_bytes(args.get("--hex"), out, why);
        if (!ok) return fail("term", why, exit_usage);
        // Input can be well formed and still give no bytes, which would leave a send with no
        // purpose.
        if (out.empty()) return fail("term", "nothing to send", exit_usage);
    }

    // the device itself, looked at for a hang-up (connect maps a device path to a link)
    const std::string device = device_path(line.ports[0]);
    Session session;
    if (!session.connect(line.ports[0], args.get("--library"), line.baud, why)) return fail("term", why, exit_library);
    // Comes before anything is sent in either mode; after the send it could throw away the start
    // of the reply.
    session.lib.flush();
    if (interactive) return interactive_session(session.lib, args, device);
    return send_and_show_reply(session.lib, out, static_cast<size_t>(to_read));
}

}  // namespace cli
