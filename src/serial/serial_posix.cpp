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
#include <string>
#include <thread>

#include "serial/com_path.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string posix_device_path(int n) {
    const char* dir = std::getenv("OSTRANA_COM_DIR");
    if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(n);
    return "/dev/ttyS" + std::to_string(static_cast<long long>(n) - 1);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    // poll() rounds down; one more millisecond keeps a read from ending a hair early
    return static_cast<int>(left) + 1;
}

// A failing device answers at once; the caller still waits out its time-out, so that no
// loop above it can spin.
void sleep_until(Clock::time_point deadline) { std::this_thread::sleep_until(deadline); }

// Opens the device exclusively: TIOCEXCL keeps other openers out (root excepted), the
// flock also keeps out root and a second open inside this process.
int open_exclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);
    return fd;
}

void close_exclusive(int fd) {
    ioctl(fd, TIOCNXCL);  // the device may stay open elsewhere; let the next opener in
    flock(fd, LOCK_UN);
}

void apply_settings(int fd, const termios& settings) {
    tcsetattr(fd, TCSANOW, &settings);
}

speed_t speed_for(const char* text) {
    if (std::strcmp(text, "38400") == 0) return B38400;
    if (std::strcmp(text, "9600") == 0) return B9600;
    if (std::strcmp(text, "19200") == 0) return B19200;
    return B9600;
}

void make_line_settings(termios& t, speed_t speed) {
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK | IGNBRK |
                                        BRKINT | INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
}

int read_until(int fd, unsigned char* buf, int n, Clock::time_point deadline) {
    int got = 0;
    while (got < n) {
        int wait = remaining_ms(deadline);
        if (Clock::now() >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            sleep_until(deadline);
            break;
        }
        if (r == 0) continue;  // the loop head decides whether time is up
        if (p.revents & POLLIN) {
            ssize_t k = ::read(fd, buf + got, static_cast<size_t>(n - got));
            if (k > 0) {
                got += static_cast<int>(k);
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        // hung up, failed or closed underneath us
        sleep_until(deadline);
        break;
    }
    return got;
}

int write_until(int fd, const unsigned char* buf, int n, Clock::time_point deadline) {
    int sent = 0;
    while (sent < n) {
        ssize_t k = ::write(fd, buf + sent, static_cast<size_t>(n - sent));
        if (k > 0) {
            sent += static_cast<int>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) {
            if (Clock::now() >= deadline) break;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
                if (Clock::now() >= deadline) break;
                continue;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            continue;
        }
        break;  // the device failed: report what went out
    }
    return sent;
}

Clock::time_point after_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

std::string com_device_path(int n) { return posix_device_path(n); }

CComPort::CComPort() : handle(-1) { std::memset(&settings, 0, sizeof settings); }

CComPort::~CComPort() = default;

int CComPort::open(int n) {
    if (n > 255) return -1;
    int fd = open_exclusive(com_device_path(n));
    handle.store(fd);
    if (fd < 0) return -1;
    termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(fd, &t);
    make_line_settings(t, B38400);
    settings = t;
    apply_settings(fd, settings);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);  // both held off; a pseudo-terminal has neither
    return n;
}

int CComPort::close() {
    int fd = handle.exchange(-1);
    if (fd < 0) return -1;
    close_exclusive(fd);
    return ::close(fd) == 0 ? 1 : 0;
}

int CComPort::is_open() const { return handle.load() >= 0 ? 0 : -1; }

void CComPort::release() {
    if (is_open() == 0) close();
}

void CComPort::set_baud(const char* text) {
    make_line_settings(settings, speed_for(text ? text : ""));
    int fd = handle.load();
    if (fd >= 0) apply_settings(fd, settings);
}

void CComPort::purge() {
    int fd = handle.load();
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
}

int CComPort::write_byte(int b) {
    int fd = handle.load();
    if (fd < 0) return -1;
    unsigned char byte = static_cast<unsigned char>(b & 0xFF);
    write_until(fd, &byte, 1, after_ms(write_timeout_ms(1)));
    return byte;
}

int CComPort::read_byte() {
    int fd = handle.load();
    if (fd < 0) return -1;
    unsigned char byte = 0;
    if (read_until(fd, &byte, 1, after_ms(read_timeout_ms(1))) != 1) return -1;
    return byte;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    int fd = handle.load();
    if (fd < 0) return -1;
    if (n <= 0) return 0;
    return write_until(fd, buf, n, after_ms(write_timeout_ms(n)));
}

int CComPort::read_array(unsigned char* buf, int n) {
    int fd = handle.load();
    if (fd < 0) return -1;
    if (n <= 0) return -1;
    int got = read_until(fd, buf, n, after_ms(read_timeout_ms(n)));
    return got > 0 ? got : -1;
}

int CComPort::write_string(const char* text) {
    int fd = handle.load();
    if (fd < 0) return -1;
    int n = static_cast<int>(std::strlen(text));
    if (n == 0) return 0;
    return write_until(fd, reinterpret_cast<const unsigned char*>(text), n, after_ms(write_timeout_ms(n)));
}

int probe_port(int n) {
    if (n > 255) return -1;
    int fd = open_exclusive(com_device_path(n));
    if (fd < 0) return -1;
    close_exclusive(fd);
    ::close(fd);
    return n;
}
