// The low-latency request: a port whose driver has no such mode is left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "serial/low_latency.h"

namespace {

// The slave can be opened only after grantpt and unlockpt. The restore is called although nothing
// was switched on, and must leave the settings alone too.
TEST(LowLatency, APtyRefusesAndKeepsItsSettings) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Zeroed, so that fields tcgetattr might leave unwritten compare equal in the bytewise memcmp.
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    EXPECT_FALSE(serial::low_latency_on(slave));
    serial::low_latency_restore(slave);
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    close(slave);
    close(master);
}

// A pipe has no terminal settings at all; the request must report false, and a restore after that
// refusal must be harmless.
TEST(LowLatency, NotATerminalIsRefused) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(serial::low_latency_on(p[0]));
    serial::low_latency_restore(p[0]);
    close(p[0]);
    close(p[1]);
}

}  // namespace
