#include "serial/low_latency.h"

#include <mutex>
#include <set>

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

// The ports whose flag this library turned on, so that only those are turned back off.
std::mutex changed_lock;
std::set<int> changed_ports;

}  // namespace

#if defined(__linux__)

bool low_latency_on(int fd) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return false;
    if (s.flags & ASYNC_LOW_LATENCY) return true;  // already on: not ours to turn off later
    s.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &s) != 0) return false;
    std::lock_guard<std::mutex> hold(changed_lock);
    changed_ports.insert(fd);
    return true;
}

void low_latency_restore(int fd) {
    {
        std::lock_guard<std::mutex> hold(changed_lock);
        if (changed_ports.erase(fd) == 0) return;
    }
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;
    s.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &s);
}

#else

bool low_latency_on(int) { return false; }
void low_latency_restore(int) {}

#endif
