// CComPort on POSIX systems: termios, raw 8N1, with the port's time-outs kept on a
// monotonic clock (VTIME cannot express 10 ms per byte plus 500 ms).
#include "serial/com_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "serial/com_path.h"
#include "serial/line_settings.h"
#include "serial/low_latency.h"

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    return static_cast<int>(left) + 1;  // poll() rounds down; never end a hair early
}

Clock::time_point after_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Opens the device exclusively. A tty that another program holds in exclusive mode is refused
// (root would be let in); TIOCEXCL then keeps other openers out (root excepted), and the flock
// also keeps out root and a second open inside this process. `set_exclusive` tells whether this
// open set the exclusive mode, which only then is cleared again.
int open_exclusive(const std::string& path, bool& set_exclusive) {
    set_exclusive = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    bool held_elsewhere = false;
#if defined(TIOCGEXCL)
    int exclusive = 0;
    held_elsewhere = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#endif
    if (held_elsewhere || !isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    set_exclusive = ioctl(fd, TIOCEXCL) == 0;
    return fd;
}

void close_exclusive(int fd, bool set_exclusive) {
    if (set_exclusive) ioctl(fd, TIOCNXCL);  // the device may stay open elsewhere; let the next opener in
    flock(fd, LOCK_UN);
}

speed_t speed_of(int baud) {
    switch (baud) {
    case 38400: return B38400;
    case 19200: return B19200;
    default: return B9600;
    }
}

// 8 data bits, no parity, one stop bit, no flow control of any kind, nothing translated.
void write_line_settings(int fd, speed_t speed) {
    termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK | IGNBRK | BRKINT |
                                        INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

// One open of the device and its wake pipe: close() writes one byte into it and never drains it,
// so every transfer of this open sees the wake until it leaves.
struct CComPort::Session {
    int fd;
    int wake_read;
    int wake_write;
    bool set_exclusive;
    std::atomic<int> users{0};
};

// One transfer's hold on the open it began on: while any is held, close() does not close it.
class PortUse {
public:
    explicit PortUse(CComPort& port) : port_(port) {
        port_.entering.fetch_add(1);
        session_ = port_.session.load();
        if (session_) session_->users.fetch_add(1);
        port_.entering.fetch_sub(1);
        fd = session_ ? session_->fd : -1;
        wake = session_ ? session_->wake_read : -1;
    }
    ~PortUse() {
        if (session_) session_->users.fetch_sub(1);
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

    // Waits for `events` on the device until the deadline. Returns the device's revents, or 0
    // when time ran out or the port was closed meanwhile (closed() then tells).
    short wait(short events, Clock::time_point deadline) {
        for (;;) {
            if (closed()) return 0;
            int left = remaining_ms(deadline);
            if (Clock::now() >= deadline) return 0;
            pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            int r = poll(p, 2, left);
            if (r < 0 && errno != EINTR) return POLLERR;
            if (r <= 0) continue;
            if (p[1].revents) return 0;  // closed
            if (p[0].revents) return p[0].revents;
        }
    }

    // A failing device answers at once; its caller still waits out the time-out, so that no
    // loop above it can spin. A close ends the wait.
    void sit_out(Clock::time_point deadline) {
        while (!closed() && Clock::now() < deadline) {
            pollfd p{wake, POLLIN, 0};
            poll(&p, 1, remaining_ms(deadline));
        }
    }

    bool closed() const { return port_.session.load() != session_; }

    int read_until(unsigned char* buf, int n, Clock::time_point deadline) {
        int got = 0;
        while (got < n && !closed() && Clock::now() < deadline) {
            short revents = wait(POLLIN, deadline);
            if (revents == 0) break;
            if (revents & POLLIN) {
                ssize_t k = ::read(fd, buf + got, static_cast<size_t>(n - got));
                if (k > 0) {
                    got += static_cast<int>(k);
                    continue;
                }
                if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            }
            sit_out(deadline);  // hung up or failed
            break;
        }
        return got;
    }

    int write_until(const unsigned char* buf, int n, Clock::time_point deadline) {
        int sent = 0;
        while (sent < n && !closed()) {
            ssize_t k = ::write(fd, buf + sent, static_cast<size_t>(n - sent));
            if (k > 0) {
                sent += static_cast<int>(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno == EAGAIN) {
                short revents = wait(POLLOUT, deadline);
                if (revents == 0 || (revents & (POLLERR | POLLHUP | POLLNVAL))) break;
                continue;
            }
            break;  // the device failed: report what went out
        }
        return sent;
    }

    int fd;
    int wake;

private:
    CComPort& port_;
    CComPort::Session* session_;
};

std::string com_device_path(int n) {
    const char* dir = std::getenv("OSTRANA_COM_DIR");
    if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(n);
    return "/dev/ttyS" + std::to_string(static_cast<long long>(n) - 1);
}

namespace {
void close_session(CComPort::Session* s) {
    close_exclusive(s->fd, s->set_exclusive);
    ::close(s->wake_read);
    ::close(s->wake_write);
}
}  // namespace

CComPort::CComPort() = default;

CComPort::~CComPort() {
    Session* s = session.exchange(nullptr);  // the owner released it; this is a last resort
    if (!s) return;
    close_session(s);
    ::close(s->fd);
    delete s;
}

int CComPort::open(int n) {
    if (n > 255) return -1;
    bool set_exclusive = false;
    int fd = open_exclusive(com_device_path(n), set_exclusive);
    if (fd < 0) return -1;
    int wake[2];
    Session* s = nullptr;
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
        s = new (std::nothrow) Session{fd, wake[0], wake[1], set_exclusive};
        if (!s) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
    }
    if (!s) {
        close_exclusive(fd, set_exclusive);
        ::close(fd);
        return -1;
    }
    write_line_settings(fd, speed_of(open_baud));
    low_latency_on(fd);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);  // both held off; a pseudo-terminal has neither
    Session* none = nullptr;
    if (!session.compare_exchange_strong(none, s)) {  // another thread opened a port meanwhile
        close_session(s);
        ::close(fd);
        delete s;
        return -1;
    }
    return n;
}

namespace {
void wake_transfers(CComPort::Session* s) {
    char wake = 1;
    ssize_t ignored = ::write(s->wake_write, &wake, 1);
    (void)ignored;
}
}  // namespace

int CComPort::close() {
    Session* s = session.exchange(nullptr);
    if (!s) return -1;
    wake_transfers(s);
    while (entering.load() != 0) std::this_thread::yield();
    while (s->users.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    low_latency_restore(s->fd);
    close_session(s);
    int closed = ::close(s->fd);
    delete s;
    return closed == 0 ? 1 : 0;
}

void CComPort::abandon() {
    Session* s = session.exchange(nullptr);
    if (!s) return;
    wake_transfers(s);
    close_exclusive(s->fd, s->set_exclusive);
    ::close(s->fd);  // the session itself stays: a transfer may still hold it
}

bool CComPort::is_open() const { return session.load() != nullptr; }

void CComPort::release() {
    if (is_open()) close();
}

void CComPort::set_baud(const char* text) {
    speed_t chosen = speed_of(baud_for_text(text));
    PortUse use(*this);
    if (use.fd >= 0) write_line_settings(use.fd, chosen);
}

void CComPort::purge() {
    PortUse use(*this);
    if (use.fd >= 0) tcflush(use.fd, TCIOFLUSH);
}

int CComPort::write_byte(int b) {
    PortUse use(*this);
    if (use.fd < 0) return -1;
    unsigned char byte = static_cast<unsigned char>(b & 0xFF);
    use.write_until(&byte, 1, after_ms(write_timeout_ms(1)));
    return byte;
}

int CComPort::read_byte() {
    PortUse use(*this);
    if (use.fd < 0) return -1;
    unsigned char byte = 0;
    if (use.read_until(&byte, 1, after_ms(read_timeout_ms(1))) != 1) return -1;
    return byte;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    PortUse use(*this);
    if (use.fd < 0) return -1;
    if (n <= 0) return 0;
    return use.write_until(buf, n, after_ms(write_timeout_ms(n)));
}

int CComPort::read_array(unsigned char* buf, int n) {
    PortUse use(*this);
    if (use.fd < 0) return -1;
    if (n <= 0) return -1;
    int got = use.read_until(buf, n, after_ms(read_timeout_ms(n)));
    return got > 0 ? got : -1;
}

int CComPort::write_string(const char* text) {
    PortUse use(*this);
    if (use.fd < 0) return -1;
    int n = static_cast<int>(std::strlen(text));
    if (n == 0) return 0;
    return use.write_until(reinterpret_cast<const unsigned char*>(text), n, after_ms(write_timeout_ms(n)));
}

int CComPort::available() {
    PortUse use(*this);
    int n = 0;
    if (use.fd < 0 || ioctl(use.fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int probe_port(int n) {
    if (n > 255) return -1;
    bool set_exclusive = false;
    int fd = open_exclusive(com_device_path(n), set_exclusive);
    if (fd < 0) return -1;
    close_exclusive(fd, set_exclusive);
    ::close(fd);
    return n;
}
