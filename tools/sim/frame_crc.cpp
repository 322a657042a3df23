/*
 * Computes a CRC-16 by folding each byte into the register's low end and shifting right eight
 * times; empty input gives 0.
 */
#include "frame_crc.h"

std::uint16_t sd_frame_crc(const std::uint8_t* data, std::size_t length) {
    constexpr std::uint16_t generator_lsb_first = 0xEDB8;
    std::uint16_t c = 0xFFFF;
    for (std::size_t k = 0; k < length; ++k) {
        c = static_cast<std::uint16_t>(c ^ data[k]);
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? static_cast<std::uint16_t>((c >> 1) ^ generator_lsb_first)
                         : static_cast<std::uint16_t>(c >> 1);
    }
    return static_cast<std::uint16_t>(c ^ 0xFFFF);
}
