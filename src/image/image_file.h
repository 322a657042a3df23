// Reading an ASCII-hex image whole: the hex-digit pairs of its CR-ended lines, up to ETX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace image {

// No controller of this kind holds more; a larger image is refused, which also bounds the
// memory that reading takes.
constexpr std::size_t max_data_bytes = std::size_t{64} << 20;

enum class ReadStatus {
    ok,           // read to its ETX
    cannot_open,  // missing, unreadable, or not a regular file
    no_etx,       // the file ended, or a read failed, before ETX
    too_large,    // more than max_data_bytes data bytes
    stopped,      // the caller asked to stop first
};

struct ReadResult {
    ReadStatus status = ReadStatus::cannot_open;
    // Every token of a complete line, in file order, one byte each: the whole image when ok,
    // the complete lines read before the end otherwise.
    std::vector<unsigned char> data;
};

// A token's byte: its first two characters as hex digits (anything else counts 0; a lone
// character is the high half).
int hex_pair_to_byte(const char* token);

// The reading rules, one character at a time. The tokens of the line being read are kept
// after the complete lines and dropped again by STX or ETX, so a line costs one byte per token.
class Decoder {
public:
    explicit Decoder(std::size_t limit = max_data_bytes) : limit_(limit) {}
    // Takes one character; false once ETX has ended the image.
    bool feed(unsigned char c);
    // A completed line took the data past the limit.
    bool too_large() const { return too_large_; }
    // The data bytes of the complete lines so far (the current line's tokens dropped).
    std::vector<unsigned char> take();
    void reserve(std::size_t bytes) { data_.reserve(bytes); }

private:
    void end_token();

    std::size_t limit_;
    std::vector<unsigned char> data_;
    std::size_t line_start_ = 0;  // where the current line's tokens begin in data_
    char pair_[2] = {0, 0};
    unsigned token_length_ = 0;   // 0, 1, or 2 for "two or more"
    bool line_overflow_ = false;  // the current line's tokens no longer fit under the limit
    bool ended_ = false;
    bool too_large_ = false;
};

// Asked now and then while a file is read; true ends the reading (status stopped).
using StopRequested = std::function<bool()>;

ReadResult read_image_file(const char* path, const StopRequested& stop_requested = {});

}  // namespace image
