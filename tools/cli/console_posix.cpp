#include "console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace cli {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

int console_columns() {
    struct winsize ws {};
    return ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

bool terminal_takes_sequences() {
    const char* term = std::getenv("TERM");
    return !(term && std::string(term) == "dumb");
}

bool write_to_console(const std::string&) { return false; }

void catch_stop_signals(void (*on_stop)(int)) {
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    // A lost terminal or ssh link (HUP) and Ctrl-\ (QUIT) stop as Ctrl-C does: the update or the
    // exercise ends by its normal stop, its report is made, the port's folder goes and so do
    // the children, where the default would end this process on the spot.
    std::signal(SIGHUP, on_stop);
    std::signal(SIGQUIT, on_stop);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct RawInput::System {
    struct termios saved {};
    bool terminal = false;
};

RawInput::RawInput() : system_(new System) {
    System& s = *system_;
    s.terminal = isatty(0) && tcgetattr(0, &s.saved) == 0;
    if (!s.terminal) return;
    struct termios raw = s.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
}

RawInput::~RawInput() {
    if (system_->terminal) tcsetattr(0, TCSANOW, &system_->saved);
}

bool RawInput::terminal() const { return system_->terminal; }

int RawInput::read(unsigned char* buf, int n, int timeout_ms) {
    struct pollfd p {};
    p.fd = 0;
    p.events = POLLIN;
    int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0) return 0;
    ssize_t got = ::read(0, buf, static_cast<size_t>(n));
    return got > 0 ? static_cast<int>(got) : -1;
}

struct Thread::System {
    std::thread thread;
};

Thread::Thread() : system_(new System) {}

Thread::~Thread() { join(); }

bool Thread::start(std::function<void()> body) {
    system_->thread = std::thread(std::move(body));
    return true;
}

void Thread::join() {
    if (system_->thread.joinable()) system_->thread.join();
}

struct Lock::System {
    std::mutex mutex;
};

Lock::Lock() : system_(new System) {}
Lock::~Lock() = default;
void Lock::lock() { system_->mutex.lock(); }
void Lock::unlock() { system_->mutex.unlock(); }

}  // namespace cli
