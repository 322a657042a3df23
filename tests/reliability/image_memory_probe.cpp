// Peak memory while the library reads a huge image file: a few hundred MB written to /tmp in
// pieces, given to start_update as the loader image. The reader keeps the data bytes, one per
// token, and refuses more than 64 MiB of them, so the process's peak RSS must stay within
// 64 MiB and a little of where it started. Its own process, so the peak is this case's alone.
//   image_memory_probe lines     200 MB of ordinary 16-pair lines, no ETX: more than 64 MiB of
//                                data bytes, refused (-1) as too large before the end is reached
//   image_memory_probe one-line  200 MB on one line without CR, then ETX: no data byte (-1)
//   image_memory_probe one-word-blocks
//                                a firmware image of 64 MiB of data bytes in one-word blocks
//                                (8.4 M of them), accepted: the memory must stay within twice
//                                its data, both in the library's update and in the image check
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "activity/activity.h"
#include "api/globals.h"
#include "image/image_check.h"
#include "image_builder.h"
#include "ostrana.h"
#include "pty_peer.h"
#include "update/update_job.h"

namespace {
long peak_kib() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The largest image of one-word blocks: the preamble, blocks of header and one word up to the
// cap, the zero word count. Written in ASCII hex, 16 pairs to a line.
bool write_one_word_blocks(int fd, std::size_t& data_bytes) {
    std::string text = "\x02";
    std::size_t pairs = 0;
    auto pair = [&](unsigned b) {
        static const char digits[] = "0123456789ABCDEF";
        text += digits[(b >> 4) & 0xF];
        text += digits[b & 0xF];
        text += ++pairs % 16 == 0 ? "\r\n" : " ";
    };
    const unsigned preamble[22] = {0xAA, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0xF6, 0x7F};
    for (unsigned b : preamble) pair(b);
    const std::size_t blocks = (image::max_data_bytes - 22 - 2) / 8;
    bool ok = true;
    for (std::size_t k = 0; k < blocks && ok; ++k) {
        const unsigned header[6] = {
            1, 0, 0x3F, 0, static_cast<unsigned>(k & 0xFF), static_cast<unsigned>((k >> 8) & 0x7F)};
        for (unsigned b : header) pair(b);
        pair(0x12);
        pair(0x34);
        if (text.size() > (1u << 20)) {
            ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            text.clear();
        }
    }
    pair(0);
    pair(0);
    text += "\r\n\x03";
    data_bytes = pairs;
    return ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One-word blocks: the update reads and checks the image and sends it (nobody answers: it ends
// at the missing echo of "A"); then the image check the CLI makes.
int one_word_blocks() {
    char path[] = "/tmp/ostrana-rel-blocks-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    std::size_t data_bytes = 0;
    bool written = write_one_word_blocks(fd, data_bytes);
    ::close(fd);
    if (!written) {
        std::fprintf(stderr, "could not write %s\n", path);
        unlink(path);
        return 2;
    }
    std::string loader = temp_file(ascii_hex(boot_table({{0x8000, Bytes(64, 0x5A)}})), "blocks-loader");
    PtyPeer peer(3);
    open_comx(3);
    long before = peak_kib();
    int started = start_update(loader.c_str(), path);
    auto start = std::chrono::steady_clock::now();
    while (started == 0 && activity::current() == activity::Kind::update &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long update_grown = peak_kib() - before;
    int state = update_state(), result = error();
    close_comx();
    image::ImageCheck checked = image::check_image(path, image::ImageRole::firmware);
    long check_grown = peak_kib() - before;
    unlink(path);
    unlink(loader.c_str());
    const long data_kib = static_cast<long>(data_bytes / 1024);
    std::printf(
        "one-word-blocks: %zu data bytes in %zu blocks; state %d, result %d; peak RSS grew by %ld KiB "
        "in the update, %ld KiB with the check (%.2f x the data)\n",
        data_bytes, checked.table.block_count, state, result, update_grown, check_grown,
        static_cast<double>(check_grown) / static_cast<double>(data_kib));
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const long limit_kib = 6 * data_kib;  // the sanitizer's shadow of what is touched
#else
    const long limit_kib = 2 * data_kib;
#endif
    // Both images are read and found whole; the loader goes until the echo of "A" is missing.
    bool pass = started == 0 && state == -1 && result == -4 && checked.ok() &&
                checked.table.block_count == (data_bytes - 24) / 8 && check_grown < limit_kib;
    if (!pass)
        std::printf("FAILED: expected state -1, result -4, an accepted image, growth under %ld KiB\n", limit_kib);
    return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "one-word-blocks") == 0) return one_word_blocks();
    if (argc != 2 || (std::strcmp(argv[1], "lines") != 0 && std::strcmp(argv[1], "one-line") != 0)) {
        std::fprintf(stderr, "usage: image_memory_probe lines|one-line|one-word-blocks\n");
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
