// The model of a UART reading another rate than the one sent.
#include <gtest/gtest.h>

#include "wrong_rate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes received(const Bytes& sent, long sent_baud, long read_baud) {
    return as_received(sent.data(), sent.size(), sent_baud, read_baud);
}

TEST(WrongRate, EqualRatesPassEveryByteUnchanged) {
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    for (long baud : {9600L, 19200L, 38400L}) EXPECT_EQ(received(all, baud, baud), all) << baud;
}

// Worked by hand from the frames' bit times.
TEST(WrongRate, HandWorkedFrames) {
    // 0x41 at 38400 read at 9600: the start sample falls on a data bit 0, the rest on the idle line.
    EXPECT_EQ(received({0x41}, 38400, 9600), Bytes({0xFE}));
    // 0x41 at 19200 read at 38400: the first frame's stop sample is a data bit 0 (a framing error,
    // dropped); the last data bit then looks like a start bit and yields 0xFE.
    EXPECT_EQ(received({0x41}, 19200, 38400), Bytes({0xFE}));
    // 0xFF at 19200 read at 38400: the start bit lasts two reader bits, so the reader takes its
    // second half as data bit 0, and the data bits 1 as the rest: 0xFE, its stop sample high.
    EXPECT_EQ(received({0xFF}, 19200, 38400), Bytes({0xFE}));
}

TEST(WrongRate, EveryWrongPairingDamagesTheProtocolsBytes) {
    const Bytes commands = {'A', 'C', 'S', '\r', 'O', 'K', '\r', '\n', '>'};
    for (long sent : {9600L, 19200L, 38400L}) {
        for (long read : {9600L, 19200L, 38400L}) {
            if (sent == read) continue;
            EXPECT_NE(received(commands, sent, read), commands) << sent << " read at " << read;
            for (std::uint8_t b : commands) {
                EXPECT_NE(received({b}, sent, read), Bytes({b})) << int(b) << " " << sent << "/" << read;
            }
        }
    }
}

TEST(WrongRate, AFastSenderLosesBytesToASlowReader) {
    const Bytes burst(64, 0x55);
    EXPECT_LT(received(burst, 38400, 9600).size(), burst.size());
}

}  // namespace
