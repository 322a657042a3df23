#include "update/image_reader.h"

#include <vector>

#include "platform/file_reader.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

constexpr int STX = 0x02;
constexpr int ETX = 0x03;
constexpr int CR = 0x0D;
constexpr int BLANK = 0x20;

bool is_token_char(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The line being gathered, kept as the bytes of its finished tokens: only a token's first two
// characters matter, so a line of any length costs one byte per token.
class LineStore {
public:
    void clear() {
        bytes_.clear();
        token_len_ = 0;
    }
    void add(int c) {
        if (c == BLANK) {
            end_token();
            return;
        }
        if (token_len_ < 2) pair_[token_len_] = static_cast<char>(c);
        ++token_len_;
    }
    const std::vector<unsigned char>& finish() {
        end_token();
        return bytes_;
    }

private:
    void end_token() {
        if (token_len_ == 0) return;
        char token[3] = {pair_[0], token_len_ > 1 ? pair_[1] : '\0', '\0'};
        bytes_.push_back(static_cast<unsigned char>(CUpdateJob::hex_pair_to_byte(token)));
        token_len_ = 0;
    }

    std::vector<unsigned char> bytes_;
    char pair_[2] = {0, 0};
    unsigned token_len_ = 0;
};

// The reading rules again, counting tokens without keeping them: counting runs over the
// whole image before anything is sent, and stays flat in memory whatever its lines.
ImageEnd count_tokens(FileReader& file, std::uint32_t& count) {
    std::uint32_t in_line = 0;
    bool in_token = false;
    for (;;) {
        int c = file.next_byte();
        if (c < 0) return ImageEnd::unterminated;
        if (c == ETX) return ImageEnd::etx;
        if (is_token_char(c)) {
            if (!in_token) ++in_line;
            in_token = true;
        } else if (c == BLANK) {
            in_token = false;
        } else if (c == STX) {
            in_line = 0;
            in_token = false;
        } else if (c == CR) {
            count += in_line;
            in_line = 0;
            in_token = false;
        }
    }
}

}  // namespace

ImageEnd read_image(FileReader& file, ImageSink& sink) {
    LineStore line;
    for (;;) {
        int c = file.next_byte();
        if (c < 0) return ImageEnd::unterminated;
        if (c == ETX) return ImageEnd::etx;
        if (is_token_char(c) || c == BLANK) {
            line.add(c);
        } else if (c == STX) {
            line.clear();
        } else if (c == CR) {
            for (unsigned char byte : line.finish()) {
                if (!sink.proceed() || !sink.token(byte)) return ImageEnd::stopped;
            }
            line.clear();
            if (!sink.line_done()) return ImageEnd::stopped;
        }
        if (!sink.proceed()) return ImageEnd::stopped;
    }
}

ImageScan scan_image(const char* path) {
    ImageScan scan;
    FileReader file;
    if (!file.open(path)) return scan;
    scan.opened = true;
    scan.whole = count_tokens(file, scan.data_bytes) == ImageEnd::etx;
    return scan;
}

int CUpdateJob::count_data_bytes(const char* path) { return static_cast<int>(scan_image(path).data_bytes); }

int CUpdateJob::hex_pair_to_byte(const char* token) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    int high = nibble(token[0]);
    int low = token[0] ? nibble(token[1]) : 0;
    return high * 16 + low;
}

int CUpdateJob::open_image_to_send(const char* path, FileReader& file) {
    // Counted and checked whole before anything is sent: a cut-off image is refused, so the
    // count always equals the bytes sent.
    ImageScan scan = scan_image(path);
    byte_count = scan.data_bytes;
    if (!scan.opened || !scan.whole || !file.open(path)) {
        publish(-1);
        return -1;
    }
    if (port.is_open() != 0) {
        publish(-2);
        return -2;
    }
    return 0;
}
