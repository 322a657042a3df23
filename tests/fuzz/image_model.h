// An independent model of the ASCII-hex image format and of the boot table, for the fuzzers'
// checks: STX starts over, ETX ends, CR completes a line, blanks split tokens, other bytes are
// ignored; a token is the byte of its first two hex characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ModelImage {
    bool whole = false;               // an ETX was reached
    std::vector<unsigned char> data;  // the tokens of every complete line
};

inline int model_nibble(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline ModelImage model_read(const unsigned char* bytes, std::size_t size) {
    ModelImage image;
    std::vector<unsigned char> line;
    int first = -1, second = -1;
    std::size_t chars = 0;
    auto end_token = [&] {
        if (chars > 0) line.push_back(static_cast<unsigned char>(first * 16 + (chars > 1 ? second : 0)));
        chars = 0;
    };
    for (std::size_t i = 0; i < size; ++i) {
        int c = bytes[i];
        if (c == 0x03) {
            image.whole = true;
            return image;
        }
        if (model_nibble(c) >= 0) {
            if (chars == 0) first = model_nibble(c);
            else if (chars == 1)
                second = model_nibble(c);
            ++chars;
        } else if (c == ' ') {
            end_token();
        } else if (c == 0x02) {
            line.clear();
            chars = 0;
        } else if (c == '\r') {
            end_token();
            image.data.insert(image.data.end(), line.begin(), line.end());
            line.clear();
        }
    }
    return image;
}

struct ModelBlock {
    std::uint32_t address;
    std::vector<unsigned char> data;
};

struct ModelTable {
    std::vector<ModelBlock> blocks;  // complete blocks with data, in order
    bool ended = false;              // the terminating zero word count was reached (or its first byte)
    bool at_boundary = false;        // the data end where a block header would begin
};

inline ModelTable model_table(const std::vector<unsigned char>& d) {
    ModelTable table;
    std::size_t i = 22;
    while (i + 2 <= d.size()) {
        std::size_t words = d[i] + 256u * d[i + 1];
        if (words == 0) {
            table.ended = true;
            return table;
        }
        if (i + 6 > d.size()) return table;
        std::uint32_t address = (std::uint32_t(d[i + 2]) << 16) | (std::uint32_t(d[i + 3]) << 24) | d[i + 4] |
                                (std::uint32_t(d[i + 5]) << 8);
        std::size_t start = i + 6, end = start + 2 * words;
        ModelBlock block{address, {}};
        block.data.assign(d.begin() + start, d.begin() + std::min(end, d.size()));
        table.blocks.push_back(block);
        if (end > d.size()) return table;  // cut off inside the block
        i = end;
    }
    // a lone 00 where the terminating word count would stand: the count cut to its first byte
    if (i + 1 == d.size() && d[i] == 0) table.ended = true;
    table.at_boundary = i >= d.size();
    return table;
}
