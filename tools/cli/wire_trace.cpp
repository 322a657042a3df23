/*
 * Relays bytes between a serial device and a pseudo-terminal and writes what it reads to a trace
 * file, as hex with time and direction. start() opens the device, the pseudo-terminal and the file
 * in that order, then runs relay() on its own thread; when a step fails, it fills why and has
 * stop() undo the earlier ones. relay() uses the descriptors and the file until it ends, so stop()
 * joins the thread before it closes them. On Windows start() just fails with a reason.
 */
#include "wire_trace.h"

#include "port_problem.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/monotonic.h"
#endif

namespace cli {

#if defined(_WIN32)

bool WireTrace::start(const std::string&, const std::string&, std::string&, std::string& why) {
    why = "a wire trace is made on Linux only";
    return false;
}
void WireTrace::stop() {}
void WireTrace::relay() {}

#else

namespace {

// termios may define speeds as codes rather than rates, so the known ones are mapped to numbers
// for the trace; any other is shown as its raw value.
long speed_number(speed_t s) {
    switch (s) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    default: return static_cast<long>(s);
    }
}

bool make_raw(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever has arrived, perhaps nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Writes all of data to a non-blocking fd, waiting while it is full; false when it fails.
bool write_all(int fd, const unsigned char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full output queue or a signal is no failure: wait up to 100 ms for room, then try
            // the rest again.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WireTrace::start(const std::string& device, const std::string& file, std::string& slave, std::string& why) {
    device_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int exclusive = 0;
    // A privileged user can open a device that is in exclusive mode, so the mode is asked for as
    // well; when the query fails, the device counts as not held.
    bool held_elsewhere = device_ >= 0 && ioctl(device_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (device_ < 0 || held_elsewhere || !isatty(device_) || flock(device_, LOCK_EX | LOCK_NB) != 0) {
        if (device_ >= 0) close(device_);  // before the diagnosis, which looks for other holders
        device_ = -1;
        why = "cannot open " + port_open_problem(device);
        stop();
        return false;
    }
    set_exclusive_ = ioctl(device_, TIOCEXCL) == 0;
    const speed_t speed = B38400;
    if (!make_raw(device_, speed)) {
        why = "cannot set up the line of " + device + ": " + std::strerror(errno);
        stop();
        return false;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
    // Keeping a slave end open here stops the master from reporting a hang-up before the library
    // opens the path or after it closes it.
    if (!name || (slave_keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || !make_raw(slave_keep_, speed)) {
        why = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        stop();
        return false;
    }
    slave = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    out_ = std::fopen(file.c_str(), "w");
    if (!out_) {
        why = "cannot write " + file + ": " + std::strerror(errno);
        stop();
        return false;
    }
    std::fprintf(out_,
                 "# ostrana wire trace of %s: seconds since the start, '>' host to device, '<' device to "
                 "host, hex bytes\n# line %ld 8N1\n",
                 device.c_str(), speed_number(speed));
    // stop() leaves the flag set, so it is cleared before the thread starts, or relay() would
    // return at once.
    stopping_.store(false);
    thread_ = std::thread([this] { relay(); });
    return true;
}

void WireTrace::relay() {
    const double t0 = platform::monotonic_seconds();
    speed_t current = 0;
    {
        termios t{};
        if (tcgetattr(device_, &t) == 0) current = cfgetospeed(&t);
    }
    unsigned char buf[4096];
    auto log = [&](char direction, const unsigned char* data, size_t n) {
        double s = platform::monotonic_seconds() - t0;
        std::fprintf(out_, "%.6f %c", s, direction);
        for (size_t i = 0; i < n; ++i) std::fprintf(out_, " %02X", data[i]);
        std::fputc('\n', out_);
    };
    while (!stopping_.load()) {
        // the library sets the speed on its side of the pseudo-terminal; the device follows
        termios t{};
        // B0 means hang up in termios, so it is not passed on to the device.
        if (tcgetattr(master_, &t) == 0 && cfgetospeed(&t) != current && cfgetospeed(&t) != B0) {
            current = cfgetospeed(&t);
            termios d{};
            if (tcgetattr(device_, &d) == 0) {
                cfsetispeed(&d, current);
                cfsetospeed(&d, current);
                tcsetattr(device_, TCSADRAIN, &d);
            }
            std::fprintf(out_, "%.6f # line %ld\n", platform::monotonic_seconds() - t0, speed_number(current));
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}};
        // The 20 ms limit lets the loop notice the stop flag and a speed change even when no bytes
        // come.
        if (poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                // Logged before it is sent, so the time is that of the read and holds no wait for
                // a full line.
                log('>', buf, static_cast<size_t>(n));
                write_all(device_, buf, static_cast<size_t>(n));
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(device_, buf, sizeof buf);
            if (n > 0) {
                log('<', buf, static_cast<size_t>(n));
                write_all(master_, buf, static_cast<size_t>(n));
            }
        }
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            std::fprintf(out_, "# the device hung up\n");
            break;
        }
    }
}

void WireTrace::stop() {
    stopping_.store(true);
    // After a failed start there is no thread to join, and the steps below skip what was not
    // opened, so this works at whatever stage start() gave up.
    if (thread_.joinable()) thread_.join();
    if (out_) std::fclose(out_);
    out_ = nullptr;
    // The device may stay open elsewhere (a console, a monitor): let the next opener in.
    if (device_ >= 0 && set_exclusive_) ioctl(device_, TIOCNXCL);
    set_exclusive_ = false;
    for (int* fd : {&master_, &slave_keep_, &device_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

#endif

}  // namespace cli
