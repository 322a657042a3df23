// Image reading: the library's count of an image's data bytes against a plain buffered scan.
#include <cstdint>
#include <cstdio>

#include "sections.h"
#include "update/update_job.h"

namespace bench {

namespace {

constexpr long target_size = 50L * 1000 * 1000;
constexpr int tokens_per_line = 16;

// STX, lines of 16 upper-case hex pairs separated by blanks and ended by CR LF, ETX.
long write_image(const std::string& path, long& data_bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) die("cannot write " + path);
    static const char hex[] = "0123456789ABCDEF";
    std::uint32_t x = 2463534242u;
    std::fputc(0x02, f);
    long size = 1;
    data_bytes = 0;
    char line[tokens_per_line * 3 + 2];
    while (size < target_size) {
        int k = 0;
        for (int t = 0; t < tokens_per_line; ++t) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (t) line[k++] = ' ';
            line[k++] = hex[(x >> 4) & 15];
            line[k++] = hex[x & 15];
        }
        line[k++] = '\r';
        line[k++] = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(k), f);
        size += k;
        data_bytes += tokens_per_line;
    }
    std::fputc(0x03, f);
    ++size;
    if (std::fclose(f) != 0) die("cannot write " + path);
    return size;
}

// The same classification as the library's reader: tokens of hex digits and upper-case A-F
// between blanks; a CR ends a line and its tokens count; STX starts the line over; ETX ends.
long plain_scan(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) die(std::string("cannot read ") + path);
    static unsigned char buf[64 * 1024];
    long count = 0, line_tokens = 0;
    int token_len = 0;
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            int c = buf[i];
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
                ++token_len;
            } else if (c == ' ') {
                if (token_len) ++line_tokens;
                token_len = 0;
            } else if (c == 0x0D) {
                if (token_len) ++line_tokens;
                count += line_tokens;
                line_tokens = 0;
                token_len = 0;
            } else if (c == 0x02) {
                line_tokens = 0;
                token_len = 0;
            } else if (c == 0x03) {
                std::fclose(f);
                return count;
            }
        }
    }
    std::fclose(f);
    return -1;  // no ETX
}

}  // namespace

void image_reading(const Setup& s, std::vector<Row>& rows) {
    std::string path = s.com->file("image-50MB.hex");
    long data_bytes = 0;
    long size = write_image(path, data_bytes);
    std::printf("image reading: %.1f MB, %ld data bytes\n", size / 1e6, data_bytes);

    double best_lib = 1e9, best_plain = 1e9;
    plain_scan(path.c_str());  // its buffers are in place before the peak is taken
    long rss_before = max_rss_kib();
    for (int round = 0; round < 3; ++round) {
        double t0 = now_s();
        long plain = plain_scan(path.c_str());
        double t1 = now_s();
        long lib = CUpdateJob::count_data_bytes(path.c_str());
        double t2 = now_s();
        if (plain != data_bytes || lib != data_bytes) {
            die(fmt("image reading: counted %ld (plain) and %ld (library), written %ld", plain, lib, data_bytes));
        }
        best_plain = std::min(best_plain, t1 - t0);
        best_lib = std::min(best_lib, t2 - t1);
    }
    long rss_after = max_rss_kib();
    std::remove(path.c_str());

    double lib_mbs = size / 1e6 / best_lib, plain_mbs = size / 1e6 / best_plain;
    Row speed;
    speed.figure = "image reading, count_data_bytes on a 50 MB image";
    speed.measured = fmt("%.0f MB/s", lib_mbs);
    speed.baseline = fmt("%.0f MB/s (fread scan)", plain_mbs);
    speed.ratio = best_lib / best_plain;
    speed.goal = "time <= 2.00x";
    speed.verdict = speed.ratio <= 2.0 ? 1 : 0;
    speed.note = "ratio is the library's time over the plain scan's, best of 3 runs each, file in the page cache";
    rows.push_back(speed);

    Row memory;
    memory.figure = "image reading, peak memory (ru_maxrss)";
    memory.measured = fmt("+%ld KiB (peak %ld KiB)", rss_after - rss_before, rss_after);
    memory.baseline = fmt("peak %ld KiB before", rss_before);
    memory.ratio = -1;
    // The reader keeps the data bytes (one per token) and nothing more.
    long data_kib = data_bytes / 1024;
    memory.goal = fmt("growth <= data (%ld KiB) + 1 MiB", data_kib);
    memory.verdict = rss_after - rss_before <= data_kib + 1024 ? 1 : 0;
    rows.push_back(memory);
}

}  // namespace bench
