// The CRC-16 the loader checks an "SD" frame's data with, computed here on its own (bit at a
// time) rather than by the library's table, so that the simulator stays an independent check
// of the host's frames: generator 0x1DB7 taken least significant bit first (0xEDB8), initial
// value 0xFFFF, final XOR 0xFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint16_t sd_frame_crc(const std::uint8_t* data, std::size_t length);
