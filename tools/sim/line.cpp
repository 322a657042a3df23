/*
 * Opens the simulator's serial endpoint, either a pty pair or a device, and puts it in raw mode
 * through sim_set_raw(). Both openers store descriptors in the object only once every step has
 * succeeded, and close what they opened on failure. host_baud() later reads the rate from the
 * slave descriptor that open_pty() keeps.
 */
#include "line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {
speed_t speed_of(long baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
    }
}

long baud_of(speed_t s) {
    // Goes through speed_of(), so a new rate must be added in both places or host_baud() reports
    // it as 0.
    for (long baud : {1200L, 2400L, 4800L, 9600L, 19200L, 38400L, 57600L, 115200L, 230400L}) {
        if (speed_of(baud) == s) return baud;
    }
    return 0;
}
}  // namespace

long SimLine::host_baud() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return baud_of(cfgetospeed(&t));
}

bool sim_set_raw(int fd, long baud, std::string& error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a link without carrier detect still works; CREAD
    // enables the receiver.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t s = speed_of(baud);
    // Decided before tcsetattr(), so an unsupported rate leaves the terminal's settings as they
    // were.
    if (s == 0) {
        error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SimLine::open_pty(std::string& error) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        // The message is built before close(), which may change errno.
        error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        if (m >= 0) ::close(m);
        return false;
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        error = std::string("ptsname: ") + std::strerror(errno);
        ::close(m);
        return false;
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ::close(m);
        return false;
    }
    // 38400 is only the starting rate; host_baud() reports it until the host sets another.
    if (!sim_set_raw(s, 38400, error)) {
        ::close(s);
        ::close(m);
        return false;
    }
    fd_ = m;
    slave_ = s;
    path_ = name;
    return true;
}

bool SimLine::open_device(const std::string& path, long baud, std::string& error) {
    int d = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!sim_set_raw(d, baud, error)) {
        error = path + ": " + error;
        ::close(d);
        return false;
    }
    // Drops bytes queued before the device was set up, so serving does not begin with stale input.
    tcflush(d, TCIOFLUSH);
    fd_ = d;
    path_ = path;
    return true;
}

void SimLine::close() {
    if (fd_ >= 0) ::close(fd_);
    if (slave_ >= 0) ::close(slave_);
    // With both at -1, the destructor's close() after an explicit one does nothing.
    fd_ = slave_ = -1;
}
