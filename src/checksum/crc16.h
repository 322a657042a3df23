// 16-bit CRC of a data block, as the controller's loader checks it: generator 0x1DB7
// (x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1), bits taken least
// significant first (reflected in and out), initial value 0xFFFF, final XOR 0xFFFF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace checksum {

// The generator 0x1DB7 with its 16 bits in reverse order, as a least-significant-bit-first
// computation uses it. (The loader's own description builds the table from the CRC-32
// generator 0x04C11DB7, but only its low half, 0x1DB7, ever acts.)
constexpr std::uint32_t crc16_reflected_generator = 0xEDB8;
constexpr std::uint32_t crc16_initial_value = 0xFFFF;
constexpr std::uint32_t crc16_final_xor = 0xFFFF;

// The low `width` bits of value in reverse order; the bits above them are dropped.
constexpr std::uint32_t reflect(std::uint32_t value, int width) {
    std::uint32_t out = 0;
    for (int bit = 0; bit < width; ++bit) {
        if (value & (1u << bit)) out |= 1u << (width - 1 - bit);
    }
    return out;
}

// Entry i is the checksum register after byte i entered a zero register: 16-bit values.
using Crc16Table = std::array<std::uint32_t, 256>;

constexpr Crc16Table crc16_build_table() {
    Crc16Table table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int step = 0; step < 8; ++step) c = (c & 1) ? (c >> 1) ^ crc16_reflected_generator : c >> 1;
        table[i] = c;
    }
    return table;
}

// The table is a constant built at compile time: nothing to set up before the first use.
std::uint32_t crc16(const unsigned char* data, std::size_t length);

}  // namespace checksum
