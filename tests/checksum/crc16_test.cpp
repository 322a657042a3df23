/*
 * Checks the table-driven CRC against fixed vectors and against a second computation that uses no
 * table, so an error in the table or its lookup shows as a mismatch. The table's entries are also
 * derived another way, from a left-shifting register.
 */
#include "checksum/crc16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Independent bit-at-a-time form of the same checksum.
std::uint32_t bitwise_crc(const std::vector<unsigned char>& data) {
    std::uint32_t c = 0xFFFF;
    for (unsigned char b : data) {
        c ^= b;
        // Example: one 0xFF byte makes c 0xFF00, eight zero bits shift out to leave 0x00FF, and
        // the final inversion gives 0xFF00.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB8 : c >> 1;
    }
    return c ^ 0xFFFF;
}

std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> counting(int n) {
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

struct Vector {
    const char* name;
    std::vector<unsigned char> data;
    std::uint32_t expected;
};

TEST(Crc16, KnownVectors) {
    const Vector vectors[] = {
        {"empty", {}, 0x0000},
        {"one zero byte", {0x00}, 0xCFB5},
        {"one 0xFF byte", {0xFF}, 0xFF00},
        {"digits 1 to 9", text("123456789"), 0xDAF1},
        {"abc", text("abc"), 0x4FC5},
        {"128 counting bytes", counting(128), 0x8380},
        {"128 zero bytes", std::vector<unsigned char>(128, 0x00), 0x9FA7},
        {"128 0xFF bytes", std::vector<unsigned char>(128, 0xFF), 0x7BBE},
    };
    for (const Vector& v : vectors) {
        // An empty vector's data() may be null, so crc16 must cope with that at length 0.
        EXPECT_EQ(checksum::crc16(v.data.data(), v.data.size()), v.expected) << v.name;
        // Holds the reference to the same constants, since the next test relies on it alone.
        EXPECT_EQ(bitwise_crc(v.data), v.expected) << v.name;
    }
}

TEST(Crc16, AgreesWithBitwiseFormOnEveryBlockLength) {
    std::vector<unsigned char> data;
    for (int n = 1; n <= 128; ++n) {
        // Each length extends the one before by a byte, taken modulo 256: n = 7 gives 270, stored
        // as 14.
        data.push_back(static_cast<unsigned char>(n * 37 + 11));
        EXPECT_EQ(checksum::crc16(data.data(), data.size()), bitwise_crc(data)) << n;
    }
}

TEST(Crc16, TableEntriesAndRebuild) {
    constexpr checksum::Crc16Table table = checksum::crc16_build_table();  // the table crc16 is built on
    EXPECT_EQ(table[0], 0x0000u);
    EXPECT_EQ(table[1], 0x51DEu);
    EXPECT_EQ(table[2], 0xA3BCu);
    // Index 128 reaches bit 0 after seven shifts, so the eighth step leaves just the generator.
    EXPECT_EQ(table[128], 0xEDB8u);
    EXPECT_EQ(table[255], 0x30B5u);
    // The loader's description: the reflected index shifted through the register most
    // significant bit first, with the CRC-32 generator, testing bit 15 only; its low half
    // alone gives the same table, and both give the table of the reflected generator.
    for (std::uint32_t generator : {0x04C11DB7u, 0x1DB7u}) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t reg = checksum::reflect(i, 8) << 8;
            // Bits above 15 only move further left and never return to the tested bit, so the
            // generator's upper half cannot affect the result.
            for (int k = 0; k < 8; ++k) reg = (reg & 0x8000) ? ((reg << 1) ^ generator) : (reg << 1);
            ASSERT_EQ(table[i], checksum::reflect(reg, 16) & 0xFFFF)
                << std::hex << generator << " entry " << std::dec << i;
        }
    }
}

TEST(Crc16, Reflect) {
    EXPECT_EQ(checksum::reflect(0x1DB7, 16), 0xEDB8u);
    EXPECT_EQ(checksum::reflect(0x01, 8), 0x80u);
    EXPECT_EQ(checksum::reflect(0xFFFFFFFF, 16), 0xFFFFu);
    // Only the low four bits count: 4 is 0100, reversed 0010.
    EXPECT_EQ(checksum::reflect(0x1234, 4), 0x2u);
}

}  // namespace
