/*
 * Checks the rules behind the port's settings as plain functions, without a device: which rate a
 * text selects, with 9600 for null or unlisted text, and how long a transfer may take.
 */
#include "serial/line_settings.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(LineSettings, RateOfEachText) {
    struct Case {
        const char* text;
        int baud;
    } cases[] = {{"38400", 38400}, {"19200", 19200}, {"9600", 9600}, {"115200", 9600},
                 {"38400 ", 9600}, {"", 9600},       {nullptr, 9600}};
    for (const Case& c : cases) EXPECT_EQ(serial::baud_for_text(c.text), c.baud) << (c.text ? c.text : "null");
    EXPECT_EQ(serial::open_baud, 38400);
}

TEST(LineSettings, TimeOutsGrowWithTheCountAndStopAtTheLargestInt) {
    // Reads get 500 ms plus 10 per byte, writes 300 plus 3: for 134 bytes 500 + 1340 = 1840 and
    // 300 + 402 = 702. For INT_MAX bytes the sum would not fit an int, so it stops there.
    EXPECT_EQ(serial::read_timeout_ms(1), 510);
    EXPECT_EQ(serial::write_timeout_ms(1), 303);
    EXPECT_EQ(serial::read_timeout_ms(134), 1840);
    EXPECT_EQ(serial::write_timeout_ms(134), 702);
    EXPECT_EQ(serial::read_timeout_ms(INT_MAX), INT_MAX);
    EXPECT_EQ(serial::write_timeout_ms(INT_MAX), INT_MAX);
}

}  // namespace
