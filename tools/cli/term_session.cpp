#include "term_session.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "interrupt.h"
#include "line_presence.h"
#include "platform/monotonic.h"
#include "term_log.h"
#include "term_text.h"
#include "words.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#endif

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

#if defined(_WIN32)

DWORD WINAPI reader_entry(LPVOID arg) {
    read_line(*static_cast<Shared*>(arg));
    return 0;
}

class Reader {
public:
    bool start(Shared& s) {
        thread_ = CreateThread(nullptr, 0, reader_entry, &s, 0, nullptr);
        return thread_ != nullptr;
    }
    void join() {
        if (!thread_) return;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }

private:
    HANDLE thread_ = nullptr;
};

// Input that is not the console (a pipe, a file), read by a thread of its own: a read of a pipe
// waits for its writer, and the session must watch the line meanwhile (a pipe's contents cannot
// be looked into everywhere: Wine answers PeekNamedPipe on a Unix pipe with "not supported"). At
// the session's end the thread may still wait; the process ends soon after, so what it shares is
// never freed.
class InputFeed {
public:
    explicit InputFeed(HANDLE in) : in_(in), ready_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        InitializeCriticalSection(&lock_);
    }
    bool start() {
        if (!ready_) return false;
        HANDLE thread = CreateThread(nullptr, 0, entry, this, 0, nullptr);
        if (!thread) return false;
        CloseHandle(thread);
        return true;
    }
    int read(unsigned char* buf, int n, int timeout_ms) {
        if (WaitForSingleObject(ready_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return 0;
        EnterCriticalSection(&lock_);
        int got = static_cast<int>(data_.size() < static_cast<size_t>(n) ? data_.size() : static_cast<size_t>(n));
        std::memcpy(buf, data_.data(), static_cast<size_t>(got));
        data_.erase(0, static_cast<size_t>(got));
        if (data_.empty() && !ended_) ResetEvent(ready_);
        const bool ended = got == 0 && ended_;
        LeaveCriticalSection(&lock_);
        return ended ? -1 : got;
    }

private:
    static DWORD WINAPI entry(LPVOID arg) {
        InputFeed& f = *static_cast<InputFeed*>(arg);
        for (;;) {
            char buf[256];
            DWORD got = 0;
            const bool more = ReadFile(f.in_, buf, sizeof buf, &got, nullptr) && got > 0;
            EnterCriticalSection(&f.lock_);
            if (more) f.data_.append(buf, got);
            else
                f.ended_ = true;
            SetEvent(f.ready_);
            LeaveCriticalSection(&f.lock_);
            if (!more) return 0;
        }
    }

    HANDLE in_;
    HANDLE ready_;
    CRITICAL_SECTION lock_;
    std::string data_;
    bool ended_ = false;
};

// The console without line editing, echo and Ctrl-C processing, so each key goes out at once.
class RawInput {
public:
    RawInput() {
        in_ = GetStdHandle(STD_INPUT_HANDLE);
        console_ = GetConsoleMode(in_, &mode_) != 0;
        if (console_) SetConsoleMode(in_, mode_ & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
        if (!console_) {
            feed_ = new InputFeed(in_);  // never freed: its thread may outlive the session
            if (!feed_->start()) feed_ = nullptr;
        }
    }
    ~RawInput() {
        if (console_) SetConsoleMode(in_, mode_);
    }
    bool terminal() const { return console_; }
    // Bytes typed or piped in within timeout_ms: >0 read, 0 none yet, -1 the input ended.
    int read(unsigned char* buf, int n, int timeout_ms) {
        if (feed_) return feed_->read(buf, n, timeout_ms);
        if (console_) {
            if (WaitForSingleObject(in_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return 0;
            INPUT_RECORD rec;
            DWORD got = 0;
            // only key presses carry characters; the rest is dropped here
            if (!PeekConsoleInputA(in_, &rec, 1, &got) || got == 0) return 0;
            if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown || rec.Event.KeyEvent.uChar.AsciiChar == 0) {
                ReadConsoleInputA(in_, &rec, 1, &got);
                return 0;
            }
        }
        DWORD got = 0;
        if (!ReadFile(in_, buf, static_cast<DWORD>(n), &got, nullptr) || got == 0) return -1;
        return static_cast<int>(got);
    }

private:
    HANDLE in_ = nullptr;
    DWORD mode_ = 0;
    bool console_ = false;
    InputFeed* feed_ = nullptr;  // input that is not the console
};

#else

class Reader {
public:
    bool start(Shared& s) {
        thread_ = std::thread([&s] { read_line(s); });
        return true;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The terminal without line editing, echo and signal keys (Ctrl-C is a byte the line may need).
class RawInput {
public:
    RawInput() {
        terminal_ = isatty(0) && tcgetattr(0, &saved_) == 0;
        if (!terminal_) return;
        struct termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    ~RawInput() {
        if (terminal_) tcsetattr(0, TCSANOW, &saved_);
    }
    bool terminal() const { return terminal_; }
    int read(unsigned char* buf, int n, int timeout_ms) {
        struct pollfd p {};
        p.fd = 0;
        p.events = POLLIN;
        int ready = poll(&p, 1, timeout_ms);
        if (ready <= 0) return 0;
        ssize_t got = ::read(0, buf, static_cast<size_t>(n));
        return got > 0 ? static_cast<int>(got) : -1;
    }

private:
    struct termios saved_ {};
    bool terminal_ = false;
};

#endif

}  // namespace

bool run_term_session(OstranaLibrary& lib, const TermSessionOptions& options, std::string& why) {
    std::FILE* log_file = nullptr;
    if (!options.log_path.empty()) {
        log_file = std::fopen(options.log_path.c_str(), "w");
        if (!log_file) {
            why = "cannot write the log " + options.log_path + ": " + std::strerror(errno);
            return false;
        }
        std::fprintf(log_file, "# ostrana term session: seconds, > sent or < received, hex bytes, as text\n");
    }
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
    Reader reader;
    if (!reader.start(s)) {
        why = "cannot start the reader thread";
        if (log_file) std::fclose(log_file);
        return false;
    }
    // the line is looked at a few times a second, so a hang-up ends the session without a key
    double line_looked = platform::monotonic_seconds();
    auto line_went = [&] {
        if (options.device.empty() || platform::monotonic_seconds() - line_looked < 0.25) return false;
        line_looked = platform::monotonic_seconds();
        return line_went_away(options.device);
    };
    auto send = [&lib](const unsigned char* data, int n) { return lib.sendarray(data, n); };
    bool input_ended = false;
    bool line_closed = false;
    bool line_gone = false;
    while (!interrupted()) {
        if (line_went()) {
            line_gone = true;
            break;
        }
        unsigned char buf[256];
        int n = input.read(buf, sizeof buf, 50);
        if (n < 0) {
            input_ended = true;
            break;
        }
        if (n == 0) continue;
        const unsigned char* end = keyboard ? static_cast<const unsigned char*>(
                                                  std::memchr(buf, term_exit_key, static_cast<size_t>(n)))
                                            : nullptr;
        int count = end ? static_cast<int>(end - buf) : n;
        if (count > 0 && log.send(buf, count, send) != count) {
            line_closed = true;  // the adapter went, or the library closed the port
            break;
        }
        if (end) break;
    }
    // a piped session shows the replies to its last bytes before it ends
    if (input_ended) {
        // the read under way may have begun before the last byte went out: the one after it has not
        const int quiet = s.quiet_reads.load();
        while (s.quiet_reads.load() < quiet + 2 && !interrupted() && !line_gone) {
            sleep_ms(20);
            line_gone = line_went();
        }
    }
    s.quit.store(true);
    reader.join();
    if (keyboard) std::fprintf(stderr, "\r\nostrana term: session ended\r\n");
    if (log_file) std::fclose(log_file);
    if (line_gone || (line_closed && !options.device.empty() && line_went_away(options.device))) {
        why = std::string(line_gone_reason) +
              " (adapter unplugged or the controller lost power?): plug it back in ('ostrana ports' lists the "
              "serial devices) and start the session again";
        return false;
    }
    if (line_closed) {
        why =
            "the line took no more bytes (the adapter went or the port closed): what was typed last was not "
            "sent";
        return false;
    }
    return true;
}

}  // namespace cli
