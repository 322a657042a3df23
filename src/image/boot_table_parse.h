// The processor's 8-bit boot table in an image's data bytes: a 22-byte preamble (key word,
// eight reserved words, entry point), then blocks of word count, address and data, ended by
// a word count of 0. Words are stored low byte first, 32-bit values high word first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace image {

constexpr std::size_t preamble_length = 22;
constexpr std::size_t header_length = 6;

struct BootBlock {
    std::uint32_t address = 0;  // word address
    std::uint32_t words = 0;    // word count from the header
    std::size_t header = 0;     // index of the header's first byte in the data
    std::size_t held = 0;       // data bytes present: 2 x words unless the data end first
    std::size_t data_start() const { return header + header_length; }
};

enum class TableEnd {
    terminated,      // a zero word count
    at_boundary,     // the data end where a header would begin (no zero word count)
    short_preamble,  // fewer data bytes than the preamble
    header_cut,      // the data end inside a block header
    block_cut,       // the data end inside a block's data
};

// The table's outline. The blocks themselves are not kept (an image of one-word blocks has one
// for every 8 data bytes, and a list of them would outweigh the data several times): they are
// walked in the data with for_each_block.
struct BootTable {
    std::uint16_t key = 0;
    std::uint32_t entry_point = 0;
    std::size_t block_count = 0;  // every block begun; a cut one is the last
    BootBlock last;               // the last block begun (when block_count > 0)
    TableEnd end = TableEnd::short_preamble;
    std::size_t end_index = 0;   // just past the table: past its zero word count, or the data's end
    std::size_t cut_header = 0;  // where the cut header begins (header_cut)

    // Nothing of it is lost: it ends at its zero word count or where a header would begin.
    bool whole() const { return end == TableEnd::terminated || end == TableEnd::at_boundary; }
};

BootTable parse_boot_table(const unsigned char* data, std::size_t size);
inline BootTable parse_boot_table(const std::vector<unsigned char>& data) {
    return parse_boot_table(data.data(), data.size());
}

// Calls visit with each block begun, in order, as parse_boot_table counts them; a visit that
// returns false ends the walk.
void for_each_block(const unsigned char* data, std::size_t size, const std::function<bool(const BootBlock&)>& visit);
// Every block in a list: for images known to be small (a display, a test). Inline: the library
// itself walks its blocks one by one.
inline std::vector<BootBlock> list_blocks(const std::vector<unsigned char>& data) {
    std::vector<BootBlock> blocks;
    for_each_block(data.data(), data.size(), [&](const BootBlock& b) {
        blocks.push_back(b);
        return true;
    });
    return blocks;
}

}  // namespace image
