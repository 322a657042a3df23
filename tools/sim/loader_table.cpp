#include "loader_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

TableWalk::Step TableWalk::take(std::uint8_t b) {
    ++bytes_;
    digest_ = (digest_ ^ b) * 0x100000001B3ull;
    switch (part_) {
    case 0:  // preamble: key word, reserved words, entry point
        if (bytes_ <= 2) key_ = static_cast<std::uint16_t>(key_ | (b << (8 * (bytes_ - 1))));
        if (bytes_ == 2 && key_ != 0x08AA) return Step::bad_key;
        if (--part_left_ == 0) part_ = 1;
        break;
    case 1:
        block_words_ = b;
        part_ = 2;
        break;
    case 2:
        block_words_ = static_cast<std::uint16_t>(block_words_ | (b << 8));
        if (block_words_ == 0) return Step::end;
        part_ = 3;
        part_left_ = 4;
        break;
    case 3:
        if (--part_left_ == 0) {
            part_ = 4;
            part_left_ = 2L * block_words_;
        }
        break;
    default:
        if (--part_left_ == 0) part_ = 1;
        break;
    }
    return Step::more;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The data bytes of an ASCII-hex image: every blank-separated token of a CR-ended line is one
// byte, made from its first two characters; STX empties the line, ETX ends the text, other
// characters are ignored.
bool read_data_bytes(const std::string& path, std::vector<std::uint8_t>& data, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    char c;
    while (f.get(c)) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ' ') {
            line += c;
        } else if (c == 0x02) {
            line.clear();
        } else if (c == 0x03) {
            return true;
        } else if (c == '\r') {
            std::size_t at = 0;
            while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
                std::size_t end = line.find(' ', at);
                if (end == std::string::npos) end = line.size();
                const int low = end - at > 1 ? hex_digit(line[at + 1]) : 0;
                data.push_back(static_cast<std::uint8_t>(hex_digit(line[at]) * 16 + low));
                at = end;
            }
            line.clear();
        }
    }
    error = path + ": no ETX (is it an image file?)";
    return false;
}

}  // namespace

bool loader_file_digest(const std::string& path, std::uint64_t& digest, std::string& error) {
    std::vector<std::uint8_t> data;
    if (!read_data_bytes(path, data, error)) return false;
    TableWalk walk;
    for (std::uint8_t b : data) {
        switch (walk.take(b)) {
        case TableWalk::Step::more: continue;
        case TableWalk::Step::bad_key: {
            char text[96];
            std::snprintf(text, sizeof text, ": not a boot table (its key word is %04X, not 08AA)", walk.key());
            error = path + text;
            return false;
        }
        case TableWalk::Step::end: digest = walk.digest(); return true;
        }
    }
    error = path + ": its boot table is cut short after " + std::to_string(data.size()) + " data bytes";
    return false;
}
