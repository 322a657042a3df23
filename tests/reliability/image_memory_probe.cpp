// Peak memory while the library reads a huge image file: a few hundred MB written to /tmp in
// pieces, given to start_update as the loader image. The reader keeps the data bytes, one per
// token, and refuses more than 64 MiB of them, so the process's peak RSS must stay within
// 64 MiB and a little of where it started. Its own process, so the peak is this case's alone.
//   image_memory_probe lines     200 MB of ordinary 16-pair lines, no ETX: more than 64 MiB of
//                                data bytes, refused (-1) as too large before the end is reached
//   image_memory_probe one-line  200 MB on one line without CR, then ETX: no data byte (-1)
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
#include "update/image_check.h"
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
    image::ImageCheck checked = image::check_image(path, image::ImageRole::loader);
    unlink(path);
    image::ReadStatus expected_read = one_line ? image::ReadStatus::ok : image::ReadStatus::too_large;
    if (checked.read != expected_read || checked.ok()) {
        std::printf("FAILED: the check read %d (not %d): %s\n", static_cast<int>(checked.read),
                    static_cast<int>(expected_read), checked.problem.c_str());
        return 1;
    }
    std::printf("%s: started %d, ended %d after %.1f s, state %d, result %d, peak RSS grew by %ld KiB\n", argv[1],
                started, ended, seconds, state, result, grown);
    // A sanitizer shadows the memory the program touches: ThreadSanitizer by about four times
    // as much again, AddressSanitizer by an eighth.
#if defined(__SANITIZE_THREAD__)
    const long shadow_factor = 6;
#elif defined(__SANITIZE_ADDRESS__)
    const long shadow_factor = 2;
#else
    const long shadow_factor = 1;
#endif
    const long limit_kib = shadow_factor * 64 * 1024 + 12 * 1024;
    bool pass = started == 0 && ended && state == -1 && result == -1 && grown < limit_kib;
    if (!pass) std::printf("FAILED: expected state -1, result -1, growth under %ld KiB\n", limit_kib);
    close_comx();
    return pass ? 0 : 1;
}
