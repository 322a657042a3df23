/*
 * Sits between the library and a serial device: the library opens a pseudo-terminal, and a thread
 * copies bytes both ways and writes them to a trace file. start() fills the Relay with the device,
 * the pseudo-terminal and the file, then starts run() on it; a failed step ends in stop(), which
 * releases what was opened so far. While run() is going it follows the library's speed changes and
 * ends on the stop flag or when the device hangs up. The destructor calls stop() too, so the
 * thread is joined before the Relay is freed.
 */
#include "wire_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/monotonic.h"
#include "port_problem.h"

namespace cli {

// start() fills the fields before the thread exists and stop() clears them after the join;
// stopping is written while run() reads it, hence the atomic.
struct WireTrace::Relay {
    void run();

    int master = -1;
    int slave_keep = -1;  // held open so the master never sees the line hang up
    int device = -1;
    bool set_exclusive = false;  // this relay put the device in exclusive mode: cleared on stop
    std::FILE* out = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

namespace {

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
    // cfmakeraw gives eight data bits; with one stop bit and no parity this is the 8N1 that the
    // trace's header states.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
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
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

WireTrace::WireTrace() : relay_(new Relay) {}

WireTrace::~WireTrace() { stop(); }

bool WireTrace::start(const std::string& device, const std::string& file, std::string& slave, std::string& why) {
    Relay& r = *relay_;
    r.device = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int exclusive = 0;
    // TIOCGEXCL finds an exclusive holder even where a privileged open succeeded; the flock below
    // finds programs that lock the device the same way.
    bool held_elsewhere = r.device >= 0 && ioctl(r.device, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (r.device < 0 || held_elsewhere || !isatty(r.device) || flock(r.device, LOCK_EX | LOCK_NB) != 0) {
        if (r.device >= 0) close(r.device);  // before the diagnosis, which looks for other holders
        r.device = -1;
        why = "cannot open " + port_open_problem(device);
        stop();
        return false;
    }
    r.set_exclusive = ioctl(r.device, TIOCEXCL) == 0;
    const speed_t speed = B38400;
    if (!make_raw(r.device, speed)) {
        why = "cannot set up the line of " + device + ": " + std::strerror(errno);
        stop();
        return false;
    }
    r.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = r.master >= 0 && grantpt(r.master) == 0 && unlockpt(r.master) == 0 ? ptsname(r.master) : nullptr;
    if (!name || (r.slave_keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || !make_raw(r.slave_keep, speed)) {
        why = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        stop();
        return false;
    }
    // The path is copied here, as ptsname may return static storage that a later call overwrites.
    slave = name;
    // With a blocking master, a write to a full pseudo-terminal would hold up the relay inside
    // write(); this way write_all() waits with poll.
    fcntl(r.master, F_SETFL, fcntl(r.master, F_GETFL) | O_NONBLOCK);
    r.out = std::fopen(file.c_str(), "w");
    if (!r.out) {
        why = "cannot write " + file + ": " + std::strerror(errno);
        stop();
        return false;
    }
    std::fprintf(r.out,
                 "# ostrana wire trace of %s: seconds since the start, '>' host to device, '<' device to "
                 "host, hex bytes\n# line %ld 8N1\n",
                 device.c_str(), speed_number(speed));
    r.stopping.store(false);
    // r refers to the Relay itself, not to a local of start(), so the thread can use it after
    // start() returns.
    r.thread = std::thread([&r] { r.run(); });
    return true;
}

void WireTrace::Relay::run() {
    const double t0 = platform::monotonic_seconds();
    speed_t current = 0;
    {
        termios t{};
        if (tcgetattr(device, &t) == 0) current = cfgetospeed(&t);
    }
    unsigned char buf[4096];
    // One read makes one line: 41 0D from the library, 1.25 s after the start, gives "1.250000 >
    // 41 0D".
    auto log = [&](char direction, const unsigned char* data, size_t n) {
        double s = platform::monotonic_seconds() - t0;
        std::fprintf(out, "%.6f %c", s, direction);
        for (size_t i = 0; i < n; ++i) std::fprintf(out, " %02X", data[i]);
        std::fputc('\n', out);
    };
    while (!stopping.load()) {
        // the library sets the speed on its side of the pseudo-terminal; the device follows
        termios t{};
        if (tcgetattr(master, &t) == 0 && cfgetospeed(&t) != current && cfgetospeed(&t) != B0) {
            current = cfgetospeed(&t);
            termios d{};
            if (tcgetattr(device, &d) == 0) {
                cfsetispeed(&d, current);
                cfsetospeed(&d, current);
                // TCSADRAIN lets bytes already written leave at the old speed before the new one
                // applies.
                tcsetattr(device, TCSADRAIN, &d);
            }
            std::fprintf(out, "%.6f # line %ld\n", platform::monotonic_seconds() - t0, speed_number(current));
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {device, POLLIN, 0}};
        // A time-out or a signal goes back to the top, so on a quiet line the stop flag and the
        // speed are looked at about every 20 ms.
        if (poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                log('>', buf, static_cast<size_t>(n));
                write_all(device, buf, static_cast<size_t>(n));
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(device, buf, sizeof buf);
            if (n > 0) {
                log('<', buf, static_cast<size_t>(n));
                write_all(master, buf, static_cast<size_t>(n));
            }
        }
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            std::fprintf(out, "# the device hung up\n");
            // pass the hang-up on: the library's side of the pseudo-terminal goes away as the device did
            close(master);
            // stop() closes descriptors that are not -1, so this keeps it from closing the same
            // number again, which by then might belong to another file.
            master = -1;
            break;
        }
    }
}

void WireTrace::stop() {
    Relay& r = *relay_;
    r.stopping.store(true);
    // run() uses the file and the descriptors to its end, and may close the master itself, so they
    // are touched only after the join.
    if (r.thread.joinable()) r.thread.join();
    if (r.out) std::fclose(r.out);
    r.out = nullptr;
    // The device may stay open elsewhere (a console, a monitor): let the next opener in.
    if (r.device >= 0 && r.set_exclusive) ioctl(r.device, TIOCNXCL);
    r.set_exclusive = false;
    for (int* fd : {&r.master, &r.slave_keep, &r.device}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Stays true after a hang-up has ended run(), because a finished thread is joinable until stop()
// joins it.
bool WireTrace::running() const { return relay_->thread.joinable(); }

const char* wire_trace_missing() { return nullptr; }

}  // namespace cli
