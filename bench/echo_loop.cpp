// Per echoed byte: CUpdateJob::send_echoed (purge, write, read through CComPort) against a
// bare termios loop making the same three calls, both on the same pty and its echo peer.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sections.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace bench {

namespace {

constexpr int com_number = 1;
constexpr int batch = 2000;
// An odd count makes the median a real batch: index 7 of the 15 sorted times.
constexpr int rounds = 15;

int open_bare(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both 0 a read never waits, so the waiting is left to poll in bare_echo.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// tcflush, write, poll + read: what an echoed byte needs at the least.
int bare_echo(int fd, unsigned char b) {
    // Drops leftover input first, so a late echo of an earlier byte can't be taken for this one's.
    tcflush(fd, TCIOFLUSH);
    if (::write(fd, &b, 1) != 1) return -1;
    pollfd p{fd, POLLIN, 0};
    unsigned char r;
    // No echo within 510 ms makes poll return 0, which counts as a failure like a wrong byte does.
    if (poll(&p, 1, 510) != 1 || ::read(fd, &r, 1) != 1) return -1;
    return r == b ? 0 : -1;
}

// Takes its own copy to sort, so the caller's order stays; v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

void echo_loop(const Setup& s, std::vector<Row>& rows) {
    FarEnd peer;
    std::string error;
    if (!peer.start({s.echo_peer}, error)) die(error);
    if (!s.com->link(com_number, peer.slave(), error)) die("symlink " + s.com->com(com_number) + ": " + error);

    // Terminal settings belong to the pty, not the descriptor, so any that the port sets when it
    // opens next hold for this one too.
    int bare = open_bare(peer.slave());
    serial::CComPort port;
    if (port.open(com_number) != com_number) die("the library cannot open COM1 (" + peer.slave() + ")");
    CUpdateJob job(port);

    std::vector<double> lib_us, bare_us;
    int failures = 0;
    // Both loops run back to back in each round, so a drift in machine load touches both alike.
    // Failures in the warm-up round still count.
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up both
        double t0 = now_s();
        for (int i = 0; i < batch; ++i)
            failures += job.send_echoed(static_cast<unsigned char>(i & 0xFF)) != update::Exchange::accepted;
        double t1 = now_s();
        for (int i = 0; i < batch; ++i) failures += bare_echo(bare, static_cast<unsigned char>(i)) != 0;
        double t2 = now_s();
        if (round < 0) continue;
        // Seconds per batch to microseconds per byte: 0.1 s over 2000 bytes gives 50.
        lib_us.push_back((t1 - t0) * 1e6 / batch);
        bare_us.push_back((t2 - t1) * 1e6 / batch);
    }
    port.release();
    ::close(bare);
    peer.stop();
    // One failed byte voids the run, since a timed-out wait would distort the batch times.
    if (failures) die(fmt("echo loop: %d bytes not echoed back unchanged", failures));

    double lib = median(lib_us), base = median(bare_us);
    std::printf("echo loop: library %.1f us, bare %.1f us per byte\n", lib, base);
    Row r;
    r.figure = "per echoed byte, send_echoed on a pty with an echo peer";
    r.measured = fmt("%.1f us", lib);
    r.baseline = fmt("%.1f us (bare termios)", base);
    r.ratio = lib / base;
    r.goal = "<= 1.10";
    r.verdict = r.ratio <= 1.10 ? 1 : 0;
    r.note = fmt("median of %d interleaved batches of %d bytes each", rounds, batch);
    rows.push_back(r);
}

}  // namespace bench
