#include "term_session.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "console.h"
#include "interrupt.h"
#include "line_presence.h"
#include "platform/monotonic.h"
#include "term_log.h"
#include "term_text.h"
#include "words.h"

namespace cli {

namespace {

struct Shared {
    OstranaLibrary* lib = nullptr;
    const TermSessionOptions* options = nullptr;
    TermLog* log = nullptr;
    std::atomic<bool> quit{false};
    std::atomic<int> quiet_reads{0};  // reads that timed out: the line was quiet for a read time-out
};

// Arrivals as text: printable bytes as they are, a CR or LF a line break, others escaped.
void show_text(const unsigned char* data, size_t n, bool& after_cr) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = data[i];
        if (c == '\r') out += "\r\n";
        else if (c == '\n') {
            if (!after_cr) out += "\r\n";
        } else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += escaped_text(&c, 1);
        after_cr = c == '\r';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void show_hex_line(const std::vector<unsigned char>& line) {
    if (line.empty()) return;
    std::printf("< %-47s  \"%s\"\r\n", hex_text(line.data(), line.size()).c_str(),
                escaped_text(line.data(), line.size()).c_str());
    std::fflush(stdout);
}

// The reader: a byte at a time, so each is shown and stamped as it comes; a read that times out
// ends a hex line and tells the writer that the line has gone quiet.
void read_line(Shared& s) {
    std::vector<unsigned char> hex_line;
    bool after_cr = false;
    while (!s.quit.load()) {
        unsigned char b = 0;
        int n = s.lib->readarray(&b, 1);
        if (n <= 0) {
            s.log->quiet();
            if (s.options->hex) show_hex_line(hex_line);
            hex_line.clear();
            s.quiet_reads.fetch_add(1);
            continue;
        }
        if (!s.options->hex) {
            show_text(&b, 1, after_cr);
        } else {
            hex_line.push_back(b);
            if (hex_line.size() == 16) {
                show_hex_line(hex_line);
                hex_line.clear();
            }
        }
        s.log->arrived(b);  // after the display: a send under way holds the log, not the screen
    }
    s.log->quiet();
    if (s.options->hex) show_hex_line(hex_line);
}

// The log, when asked for, with its heading; false with why when it cannot be written.
bool open_log(const std::string& path, std::FILE*& log_file, std::string& why) {
    if (path.empty()) return true;
    log_file = std::fopen(path.c_str(), "w");
    if (!log_file) {
        why = "cannot write the log " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(log_file, "# ostrana term session: seconds, > sent or < received, hex bytes, as text\n");
    return true;
}

// The line is looked at a few times a second, so a hang-up ends the session without a key.
struct LineWatch {
    explicit LineWatch(const std::string& device) : device(device) {}
    // whether the device went away; false between looks, and when there is no device to look at
    bool went() {
        if (device.empty() || platform::monotonic_seconds() - looked < 0.25) return false;
        looked = platform::monotonic_seconds();
        return line_went_away(device);
    }
    const std::string& device;
    double looked = platform::monotonic_seconds();
};

struct SessionEnd {
    bool input_ended = false;  // stdin ended (a pipe's end)
    bool line_closed = false;  // the line took no more bytes
    bool line_gone = false;    // the device went away
};

// What is typed (or piped) goes out until the exit key, the input's end, Ctrl-C or the line's end.
SessionEnd pass_input(RawInput& input, bool keyboard, TermLog& log,
                      const std::function<int(const unsigned char*, int)>& send, LineWatch& line) {
    SessionEnd ended;
    while (!interrupted()) {
        if (line.went()) {
            ended.line_gone = true;
            break;
        }
        unsigned char buf[256];
        int n = input.read(buf, sizeof buf, 50);
        if (n < 0) {
            ended.input_ended = true;
            break;
        }
        if (n == 0) continue;
        const unsigned char* end = keyboard ? static_cast<const unsigned char*>(
                                                  std::memchr(buf, term_exit_key, static_cast<size_t>(n)))
                                            : nullptr;
        int count = end ? static_cast<int>(end - buf) : n;
        if (count > 0 && log.send(buf, count, send) != count) {
            ended.line_closed = true;  // the adapter went, or the library closed the port
            break;
        }
        if (end) break;
    }
    return ended;
}

// After the input's end: until the reader has seen the line quiet twice, Ctrl-C, or the line's
// end; whether the line is gone.
bool wait_for_last_replies(Shared& s, LineWatch& line, bool line_gone) {
    // the read under way may have begun before the last byte went out: the one after it has not
    const int quiet = s.quiet_reads.load();
    while (s.quiet_reads.load() < quiet + 2 && !interrupted() && !line_gone) {
        sleep_ms(20);
        line_gone = line.went();
    }
    return line_gone;
}

// true when the session ended as the user meant; else false with why.
bool session_ended_well(const SessionEnd& ended, const std::string& device, std::string& why) {
    if (ended.line_gone || (ended.line_closed && !device.empty() && line_went_away(device))) {
        why = std::string(line_gone_reason) +
              " (adapter unplugged or the controller lost power?): plug it back in ('ostrana ports' lists the "
              "serial devices) and start the session again";
        return false;
    }
    if (ended.line_closed) {
        why =
            "the line took no more bytes (the adapter went or the port closed): what was typed last was not "
            "sent";
        return false;
    }
    return true;
}

}  // namespace

bool run_term_session(OstranaLibrary& lib, const TermSessionOptions& options, std::string& why) {
    std::FILE* log_file = nullptr;
    if (!open_log(options.log_path, log_file, why)) return false;
    const double t0 = platform::monotonic_seconds();
    TermLog log(log_file, [t0] { return platform::monotonic_seconds() - t0; });
    Shared s;
    s.lib = &lib;
    s.options = &options;
    s.log = &log;
    RawInput input;
    // Ctrl-] and Enter as CR are a keyboard's; piped bytes go out as they are, to the input's end
    const bool keyboard = input.terminal();
    if (keyboard)
        std::fprintf(stderr, "ostrana term: connected; typed keys go out as typed (Enter sends CR); Ctrl-] ends\r\n");
    Thread reader;
    if (!reader.start([&s] { read_line(s); })) {
        why = "cannot start the reader thread";
        if (log_file) std::fclose(log_file);
        return false;
    }
    LineWatch line(options.device);
    auto send = [&lib](const unsigned char* data, int n) { return lib.sendarray(data, n); };
    SessionEnd ended = pass_input(input, keyboard, log, send, line);
    // a piped session shows the replies to its last bytes before it ends
    if (ended.input_ended) ended.line_gone = wait_for_last_replies(s, line, ended.line_gone);
    s.quit.store(true);
    reader.join();
    if (keyboard) std::fprintf(stderr, "\r\nostrana term: session ended\r\n");
    if (log_file) std::fclose(log_file);
    return session_ended_well(ended, options.device, why);
}

}  // namespace cli
