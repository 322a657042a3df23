// Builders for the wire formats the host sends, written from the line's description
// (not from the simulator), so tests check the simulator against the formats themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_builder.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// CRC-16 of an SD frame in its LSB-first form.
inline std::uint16_t frame_crc(const Bytes& data) {
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t b : data) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xEDB8) : c >> 1;
    }
    return c ^ 0xFFFF;
}

inline Bytes sd_frame(const Bytes& data, int crc_fix = 0) {
    std::uint16_t crc = static_cast<std::uint16_t>(frame_crc(data) ^ crc_fix);
    Bytes f = {'S', 'D', static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(0x0D);
    return f;
}

// Boot tables: the tests' one image builder (tests/support).

inline Bytes counting(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
