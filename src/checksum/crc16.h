// 16-bit CRC of a data block, as the controller's loader checks it:
// generator 0x1DB7, reflected in and out, initial value 0xFFFF, final XOR 0xFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t reflect(std::uint32_t value, int width);
void crc16_setup();
void crc16_build_table();
std::uint32_t crc16(const unsigned char* data, std::size_t length);

// The lookup table, for inspection (valid after crc16_setup()).
const std::uint32_t* crc16_table();
