#include "serial/low_latency.h"

#include <atomic>

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace serial {

namespace {

// The ports whose flag this library turned on, so that only those are turned back off: each
// slot holds fd + 1, or 0 when free. Plain atomic words, never destroyed: a host thread may
// close a port while the process exits and the run-time library tears down its objects.
// One port is open at a time, and a second only while its open loses to another thread's.
constexpr int changed_slots = 8;
std::atomic<int> changed_ports[changed_slots];

bool remember(int fd) {
    for (auto& slot : changed_ports) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) return true;
    }
    return false;
}

bool forget(int fd) {
    for (auto& slot : changed_ports) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0)) return true;
    }
    return false;
}

}  // namespace

#if defined(__linux__)

namespace {
void turn_off(int fd, serial_struct& s) {
    s.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &s);
}
}  // namespace

bool low_latency_on(int fd) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return false;
    if (s.flags & ASYNC_LOW_LATENCY) return true;  // already on: not ours to turn off later
    s.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &s) != 0) return false;
    if (!remember(fd)) {  // no slot to remember it by: put it back rather than leave it on for good
        turn_off(fd, s);
        return false;
    }
    return true;
}

void low_latency_restore(int fd) {
    if (!forget(fd)) return;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;
    turn_off(fd, s);
}

#else

bool low_latency_on(int) { return false; }
void low_latency_restore(int) {}

#endif

}  // namespace serial
