#include "checksum/crc16.h"

#include <atomic>

namespace {
std::uint32_t crc_table[256];
std::uint32_t crc_init;
std::uint32_t crc_top_bit;
std::uint32_t crc_mask;
std::atomic<bool> table_ready{false};
}  // namespace

std::uint32_t reflect(std::uint32_t value, int width) {
    std::uint32_t out = 0;
    for (int bit = 0; bit < width; ++bit) {
        if (value & (1u << bit)) out |= 1u << (width - 1 - bit);
    }
    return out;
}

void crc16_build_table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = reflect(i, 8) << 8;
        for (int step = 0; step < 8; ++step) {
            bool top = (reg & crc_top_bit) != 0;
            reg <<= 1;
            if (top) reg ^= 0x04C11DB7u;
        }
        crc_table[i] = reflect(reg, 16) & crc_mask;
    }
}

void crc16_setup() {
    // The parameters never change, so the table is built once; later calls find it ready.
    static std::atomic<bool> building{false};
    if (table_ready.load(std::memory_order_acquire)) return;
    bool expected = false;
    if (building.compare_exchange_strong(expected, true)) {
        crc_mask = 0xFFFF;
        crc_top_bit = 0x8000;
        crc16_build_table();
        crc_init = 0xFFFFFFFFu;
        table_ready.store(true, std::memory_order_release);
    } else {
        while (!table_ready.load(std::memory_order_acquire)) {
        }
    }
}

std::uint32_t crc16(const unsigned char* data, std::size_t length) {
    crc16_setup();
    std::uint32_t c = reflect(crc_init, 16);
    for (std::size_t k = 0; k < length; ++k) {
        c = (c >> 8) ^ crc_table[(c & 0xFF) ^ data[k]];
    }
    return (~c) & crc_mask;
}

const std::uint32_t* crc16_table() {
    crc16_setup();
    return crc_table;
}
