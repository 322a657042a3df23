#include "image/image_file.h"

#include <algorithm>

#include "platform/file_reader.h"

namespace image {

namespace {

constexpr unsigned char stx = 0x02;
constexpr unsigned char etx = 0x03;
constexpr unsigned char cr = 0x0D;
constexpr unsigned char blank = 0x20;

// How many characters are read between two looks at the stop: well under a millisecond.
constexpr std::size_t characters_between_stop_checks = 64 * 1024;

bool is_token_char(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

int hex_pair_to_byte(const char* token) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    int high = nibble(token[0]);
    int low = token[0] ? nibble(token[1]) : 0;
    return high * 16 + low;
}

bool Decoder::feed(unsigned char c) {
    if (ended_) return false;
    if (is_token_char(c)) {
        if (token_length_ < 2) pair_[token_length_++] = static_cast<char>(c);
    } else if (c == blank) {
        end_token();
    } else if (c == cr) {
        end_token();
        if (line_overflow_) too_large_ = true;
        line_start_ = data_.size();
        line_overflow_ = false;
    } else if (c == stx || c == etx) {
        data_.resize(line_start_);
        token_length_ = 0;
        line_overflow_ = false;
        if (c == etx) ended_ = true;
    }
    return !ended_;
}

void Decoder::end_token() {
    if (token_length_ == 0) return;
    char token[3] = {pair_[0], token_length_ > 1 ? pair_[1] : '\0', '\0'};
    token_length_ = 0;
    if (data_.size() >= limit_) {
        line_overflow_ = true;  // too large if this line is completed
        return;
    }
    data_.push_back(static_cast<unsigned char>(hex_pair_to_byte(token)));
}

std::vector<unsigned char> Decoder::take() {
    data_.resize(line_start_);
    std::vector<unsigned char> out;
    out.swap(data_);
    line_start_ = 0;
    return out;
}

namespace {
// One character into the decoder; false once the image is at its end (ETX, or too large), with
// `status` saying which.
bool take_character(Decoder& decoder, unsigned char c, ReadStatus& status) {
    if (!decoder.feed(c)) {
        status = ReadStatus::ok;
        return false;
    }
    if (decoder.too_large()) {
        status = ReadStatus::too_large;
        return false;
    }
    return true;
}
}  // namespace

ReadResult read_image_file(const char* path, const StopRequested& stop_requested) {
    ReadResult result;
    platform::FileReader file;
    if (!file.open(path)) return result;
    Decoder decoder;
    // A token takes at least two characters of the file (its digit and a separator), so
    // this is all the room the data can need; pages not written stay untouched.
    decoder.reserve(std::min<std::uint64_t>(file.size() / 2 + 1, max_data_bytes + 1));
    std::size_t until_check = 0;
    for (;;) {
        if (until_check-- == 0) {
            if (stop_requested && stop_requested()) {
                result.status = ReadStatus::stopped;
                break;
            }
            until_check = characters_between_stop_checks;
        }
        int c = file.next_byte();
        if (c < 0) {
            result.status = ReadStatus::no_etx;
            break;
        }
        if (!take_character(decoder, static_cast<unsigned char>(c), result.status)) break;
    }
    result.data = decoder.take();
    return result;
}

}  // namespace image
