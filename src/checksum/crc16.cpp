/*
 * Folds a data block into its CRC one byte per table lookup, keeping no state between calls.
 */
#include "checksum/crc16.h"

namespace checksum {

namespace {
constexpr Crc16Table crc16_reflected_table = crc16_build_table();
static_assert(crc16_reflected_table[128] == crc16_reflected_generator, "entry 128 is the generator itself");
}  // namespace

std::uint32_t crc16(const unsigned char* data, std::size_t length) {
    std::uint32_t c = crc16_initial_value;
    for (std::size_t k = 0; k < length; ++k) {
        c = (c >> 8) ^ crc16_reflected_table[(c & 0xFF) ^ data[k]];
    }
    // For length 0 the register is still 0xFFFF here, so the result is 0.
    return c ^ crc16_final_xor;
}

}  // namespace checksum
