// CComPort on POSIX systems: termios, raw 8N1, with the port's time-outs kept on a
// monotonic clock (VTIME cannot express 10 ms per byte plus 500 ms).
#include "serial/com_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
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

namespace serial {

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

// 8 data bits, no parity, one stop bit, no flow control of any kind, nothing translated. False
// when the system refused them: tcsetattr succeeds when any one change was made, so the
// settings are read back.
bool write_line_settings(int fd, speed_t speed) {
    termios t;
    std::memset(&t, 0, sizeof t);
    if (tcgetattr(fd, &t) != 0) return false;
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
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    termios now;
    std::memset(&now, 0, sizeof now);
    if (tcgetattr(fd, &now) != 0) return false;
    const tcflag_t raw_off = ICANON | ECHO | ISIG | IEXTEN;
    return (now.c_lflag & raw_off) == 0 && (now.c_cflag & CSIZE) == CS8 && (now.c_cflag & (PARENB | CSTOPB)) == 0 &&
           (now.c_iflag & (IXON | IXOFF | ICRNL)) == 0 && (now.c_oflag & OPOST) == 0 && cfgetospeed(&now) == speed;
}

}  // namespace

// One open of the device and its wake pipe: waking writes one byte into it and never drains
// it, so every transfer of this open sees the wake until it leaves.
struct PortDevice {
    int fd;
    int wake_read;
    int wake_write;
    bool set_exclusive;
};

void wake_device(PortDevice& d) {
    char wake = 1;
    ssize_t ignored = ::write(d.wake_write, &wake, 1);
    (void)ignored;
}

int close_device(PortDevice& d) {
    low_latency_restore(d.fd);
    close_exclusive(d.fd, d.set_exclusive);
    ::close(d.wake_read);
    ::close(d.wake_write);
    int closed = ::close(d.fd);
    delete &d;
    return closed == 0 ? 1 : 0;
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

namespace {

// What a hang-up or a failing device reports: the line will bring nothing more.
bool device_gone(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }
bool device_gone_error(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EBADF; }

// One transfer on the open in use when it began.
class Transfer {
public:
    explicit Transfer(PortSessions& sessions) : use_(sessions) {
        PortDevice* d = use_.device();
        fd = d ? d->fd : -1;
        wake = d ? d->wake_read : -1;
    }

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

    bool closed() const { return use_.closed(); }
    bool gone() const { return use_.gone(); }

    // Bytes received and not read; a device that fails to tell is marked gone.
    int waiting() {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0) return n;
        if (device_gone_error(errno)) use_.mark_gone();
        return 0;
    }

    // Waits until input comes or the deadline; a device that hung up or failed is marked gone.
    void wait_for_input(Clock::time_point deadline) {
        if (device_gone(wait(POLLIN, deadline))) use_.mark_gone();
    }

    // Reads up to n bytes until the deadline. A device that hangs up or fails is sat out to the
    // deadline, unless `sit_out_gone` is false and the device is gone.
    int read_until(unsigned char* buf, int n, Clock::time_point deadline, bool sit_out_gone = true) {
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
                if (k < 0 && device_gone_error(errno)) use_.mark_gone();
            }
            if (device_gone(revents)) use_.mark_gone();
            if (sit_out_gone || !use_.gone()) sit_out(deadline);  // hung up or failed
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
                if (device_gone(revents)) use_.mark_gone();
                if (revents == 0 || device_gone(revents)) break;
                continue;
            }
            if (k < 0 && device_gone_error(errno)) use_.mark_gone();
            break;  // the device failed: report what went out
        }
        return sent;
    }

    int fd;
    int wake;

private:
    SessionUse use_;
};

}  // namespace

CComPort::CComPort() = default;

CComPort::~CComPort() = default;

PortDevice* open_device(int n) {
    bool set_exclusive = false;
    int fd = open_exclusive(com_device_path(n), set_exclusive);
    if (fd < 0) return nullptr;
    int wake[2];
    PortDevice* d = nullptr;
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
        d = new (std::nothrow) PortDevice{fd, wake[0], wake[1], set_exclusive};
        if (!d) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
    }
    if (!d) {
        close_exclusive(fd, set_exclusive);
        ::close(fd);
    }
    return d;
}

bool prepare_device(PortDevice& d) {
    if (!write_line_settings(d.fd, speed_of(open_baud))) return false;
    low_latency_on(d.fd);  // a request: a pty or a driver without it is served all the same
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(d.fd, TIOCMBIC, &lines);  // both held off; a pseudo-terminal has neither, so no result is asked of it
    return true;
}

void CComPort::set_baud(const char* text) {
    speed_t chosen = speed_of(baud_for_text(text));
    Transfer use(sessions);
    if (use.fd >= 0) write_line_settings(use.fd, chosen);
}

void CComPort::purge() {
    Transfer use(sessions);
    if (use.fd >= 0) tcflush(use.fd, TCIOFLUSH);
}

int CComPort::write_byte(int b) {
    Transfer use(sessions);
    if (use.fd < 0) return -1;
    unsigned char byte = static_cast<unsigned char>(b & 0xFF);
    use.write_until(&byte, 1, after_ms(write_timeout_ms(1)));
    return byte;
}

int CComPort::read_byte() {
    Transfer use(sessions);
    if (use.fd < 0) return -1;
    unsigned char byte = 0;
    if (use.read_until(&byte, 1, after_ms(read_timeout_ms(1))) != 1) return -1;
    return byte;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    Transfer use(sessions);
    if (use.fd < 0) return -1;
    if (n <= 0) return 0;
    return use.write_until(buf, n, after_ms(write_timeout_ms(n)));
}

int CComPort::read_array(unsigned char* buf, int n) {
    Transfer use(sessions);
    if (use.fd < 0) return -1;
    if (n <= 0) return -1;
    int got = use.read_until(buf, n, after_ms(read_timeout_ms(n)));
    return got > 0 ? got : -1;
}

int CComPort::read_line(unsigned char* buf, int n) {
    Transfer use(sessions);
    if (use.fd < 0 || n <= 0 || use.gone()) return 0;
    return use.read_until(buf, n, after_ms(read_timeout_ms(n)), false);
}

int CComPort::available() {
    Transfer use(sessions);
    int n = 0;
    if (use.fd < 0 || ioctl(use.fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int CComPort::wait_available(int ms) {
    Transfer use(sessions);
    if (use.fd < 0) return 0;
    int n = use.waiting();
    if (n > 0 || ms <= 0 || use.gone()) return n;
    use.wait_for_input(after_ms(ms));
    return use.gone() ? 0 : use.waiting();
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

}  // namespace serial
