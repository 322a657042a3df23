// Peak memory while the library reads a huge image file: a few hundred MB written to /tmp in
// pieces, given to start_update as the loader image; the process's peak RSS must stay within
// 50 MB of where it started. Its own process, so the peak is this case's alone.
//   image_memory_probe lines     200 MB of ordinary 16-pair lines, no ETX: refused (-1)
//   image_memory_probe one-line  200 MB on one line without CR, then ETX
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "api/activity.h"
#include "api/globals.h"
#include "ostrana.h"
#include "pty_peer.h"
#include "update/update_job.h"

namespace {
long peak_kib() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "lines") != 0 && std::strcmp(argv[1], "one-line") != 0)) {
        std::fprintf(stderr, "usage: image_memory_probe lines|one-line\n");
        return 2;
    }
    bool one_line = std::strcmp(argv[1], "one-line") == 0;
    const std::size_t total = 200u << 20;
    char path[] = "/tmp/ostrana-rel-huge-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    std::string piece;
    const char* line = "AA 08 00 11 22 33 44 55 66 77 88 99 AA BB CC DD\r\n";  // 50 chars
    while (piece.size() < (1u << 20)) piece += one_line ? "AA 08 00 11 22 33 44 55 66 77 88 99 AA BB CC DD " : line;
    bool ok = ::write(fd, "\x02", 1) == 1;
    for (std::size_t done = 0; ok && done < total; done += piece.size())
        ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    if (one_line) ok = ok && ::write(fd, "\x03", 1) == 1;
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "could not write %s\n", path);
        unlink(path);
        return 2;
    }

    PtyPeer peer(3);  // nobody answers: a whole image ends at the missing echo of "A"
    open_comx(3);
    long before = peak_kib();
    auto start = std::chrono::steady_clock::now();
    int started = start_update(path, path);
    while (started == 0 && (activity::current() == activity::Kind::update) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool ended = (activity::current() != activity::Kind::update);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long grown = peak_kib() - before;
    int state = update_state(), result = error();
    unlink(path);
    std::printf("%s: started %d, ended %d after %.1f s, state %d, result %d, peak RSS grew by %ld KiB\n", argv[1],
                started, ended, seconds, state, result, grown);
    int expected_result = one_line ? -4 : -1;  // one line without CR holds no data bytes
    bool pass = started == 0 && ended && state == -1 && result == expected_result && grown < 50 * 1024;
    if (!pass) std::printf("FAILED: expected state -1, result %d, growth under 51200 KiB\n", expected_result);
    close_comx();
    return pass ? 0 : 1;
}
