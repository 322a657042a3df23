#include "image/boot_table_parse.h"

namespace image {

namespace {
std::uint32_t word_at(const unsigned char* d, std::size_t i) {
    return d[i] | (static_cast<std::uint32_t>(d[i + 1]) << 8);
}

// The one reading of the table: its outline, and each block to visit (when given).
BootTable walk(const unsigned char* d, std::size_t size, const std::function<bool(const BootBlock&)>* visit) {
    BootTable table;
    table.end_index = size;
    if (size < preamble_length) {
        table.end = TableEnd::short_preamble;
        return table;
    }
    table.key = static_cast<std::uint16_t>(word_at(d, 0));
    table.entry_point = (word_at(d, 18) << 16) | word_at(d, 20);
    std::size_t i = preamble_length;
    for (;;) {
        if (i == size) {
            table.end = TableEnd::at_boundary;
            return table;
        }
        if (size - i >= 2 && word_at(d, i) == 0) {
            table.end = TableEnd::terminated;
            table.end_index = i + 2;
            return table;
        }
        // A zero word count cut to its first byte ends the table all the same: such images
        // were written and flashed before, and nothing of a block is lost.
        if (size - i == 1 && d[i] == 0) {
            table.end = TableEnd::terminated;
            table.end_index = size;
            return table;
        }
        if (size - i < header_length) {
            table.end = TableEnd::header_cut;
            table.cut_header = i;
            return table;
        }
        BootBlock block;
        block.header = i;
        block.words = word_at(d, i);
        block.address = (word_at(d, i + 2) << 16) | word_at(d, i + 4);
        std::size_t length = 2 * static_cast<std::size_t>(block.words);
        std::size_t available = size - block.data_start();
        block.held = available < length ? available : length;
        ++table.block_count;
        table.last = block;
        if (available < length) table.end = TableEnd::block_cut;
        if (visit && !(*visit)(block)) return table;
        if (available < length) return table;
        i = block.data_start() + length;
    }
}
}  // namespace

BootTable parse_boot_table(const unsigned char* d, std::size_t size) { return walk(d, size, nullptr); }

void for_each_block(const unsigned char* d, std::size_t size, const std::function<bool(const BootBlock&)>& visit) {
    walk(d, size, &visit);
}

}  // namespace image
