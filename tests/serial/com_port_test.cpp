/*
 * Exercises the serial port class against a pseudo-terminal: the port under test opens the device
 * for its number while the test plays the far end through the peer. The cases cover line settings,
 * byte transparency, time-outs, exclusive access, hang-ups and a close from another thread. Timing
 * checks put the lower bound at or just under the nominal time-out and the upper bound well away
 * from it, so scheduling delays rarely matter.
 */
#include "serial/com_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pty_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A fresh peer and port for each test. Members are destroyed in reverse order, so the port goes
// before the peer whose device it uses; the release in TearDown also runs after a failed ASSERT.
class ComPortTest : public ::testing::Test {
protected:
    static constexpr int com = 7;
    PtyPeer peer{com};
    serial::CComPort port;

    void TearDown() override { port.release(); }

    termios line_settings() {
        termios t;
        tcgetattr(peer.master(), &t);  // a pseudo-terminal pair shares one set of settings
        return t;
    }
};

TEST_F(ComPortTest, OpenWritesRaw8N1At38400WithoutFlowControl) {
    ASSERT_EQ(port.open(com), com);
    EXPECT_TRUE(port.is_open());
    termios t = line_settings();
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_EQ(cfgetispeed(&t), B38400);
    // CSIZE is a mask of several bits, so the masked value is compared with CS8 as a whole instead
    // of being tested for nonzero.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

// The text has to match exactly: "38400 " with its trailing blank falls back to 9600, as do the
// empty text and the unlisted 115200.
TEST_F(ComPortTest, BaudTexts) {
    struct Case {
        const char* text;
        speed_t speed;
    } cases[] = {{"38400", B38400}, {"9600", B9600},   {"19200", B19200},
                 {"115200", B9600}, {"38400 ", B9600}, {"", B9600}};
    ASSERT_EQ(port.open(com), com);
    for (const Case& c : cases) {
        port.set_baud(c.text);
        termios t = line_settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << '"' << c.text << '"';
    }
    // Every open starts again at 38400, whatever was chosen before.
    port.set_baud("9600");
    port.close();
    // A rate chosen while the port is closed must not carry over into the next open either.
    port.set_baud("19200");
    ASSERT_EQ(port.open(com), com);
    termios t = line_settings();
    EXPECT_EQ(cfgetospeed(&t), B38400);
}

TEST_F(ComPortTest, EveryByteValuePassesUnchangedBothWays) {
    ASSERT_EQ(port.open(com), com);
    // Bytes a cooked terminal would act on: 0x11 and 0x13 are flow control, 0x03 and 0x1A raise
    // signals, 0x7F erases, 0x0D and 0x0A may be translated. Read singly, 0xFF must come back as
    // 255, distinct from the -1 of a time-out.
    const Bytes special = {0x00, 0x11, 0x13, 0x1A, 0x0D, 0x0A, 0x03, 0x7F, 0xFF};
    EXPECT_EQ(port.write_array(special.data(), static_cast<int>(special.size())), static_cast<int>(special.size()));
    EXPECT_EQ(peer.read_for(1000, special.size()), special);
    peer.write(special);
    unsigned char got[16] = {};
    EXPECT_EQ(port.read_array(got, static_cast<int>(special.size())), static_cast<int>(special.size()));
    EXPECT_EQ(Bytes(got, got + special.size()), special);
    for (unsigned char b : special) {
        peer.write(Bytes{b});
        EXPECT_EQ(port.read_byte(), b);
    }
}

TEST_F(ComPortTest, WritesSendTheLowEightBitsAndCountBytes) {
    ASSERT_EQ(port.open(com), com);
    // 321 is 256 + 65, so 65 ('A') goes out, and the result is the byte sent, not the argument.
    // With the 7 characters of the string the peer gets 8 bytes.
    EXPECT_EQ(port.write_byte(321), 65);
    EXPECT_EQ(port.write_string("MR1000\r"), 7);
    EXPECT_EQ(port.write_string(""), 0);
    EXPECT_EQ(peer.read_for(500, 8), bytes_of("AMR1000\r"));
}

// The nominal read time-out is 500 ms plus 10 ms for each requested byte: 510 ms for one, 550 ms
// for five. What counts is the number asked for, not the number that arrives.
TEST_F(ComPortTest, ReadTimeOutsFollowTheRequestedCount) {
    ASSERT_EQ(port.open(com), com);
    auto start = Clock::now();
    EXPECT_EQ(port.read_byte(), -1);
    long one = elapsed_ms(start);
    EXPECT_GE(one, 500);
    EXPECT_LT(one, 2000);

    peer.write(bytes_of("abc"));
    unsigned char buf[5];
    start = Clock::now();
    EXPECT_EQ(port.read_array(buf, 5), 3);  // a short reply waits out the whole time-out
    long five = elapsed_ms(start);
    EXPECT_GE(five, 540);
    EXPECT_LT(five, 2500);

    start = Clock::now();
    // With nothing received the result is -1, not 0; a partial reply gives its count, as the 3
    // above.
    EXPECT_EQ(port.read_array(buf, 5), -1);
    EXPECT_GE(elapsed_ms(start), 540);

    peer.write(bytes_of("12345"));
    start = Clock::now();
    EXPECT_EQ(port.read_array(buf, 5), 5);  // a full reply returns at once
    EXPECT_LT(elapsed_ms(start), 400);
}

TEST_F(ComPortTest, PurgeDiscardsReceivedBytes) {
    ASSERT_EQ(port.open(com), com);
    peer.write(bytes_of("stale"));
    // Gives the bytes time to reach the port's input queue; a purge that ran before them would
    // leave them to be read in place of the Z.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.purge();
    peer.write(bytes_of("Z"));
    EXPECT_EQ(port.read_byte(), 'Z');
}

// The wait of the reply reader: it ends as a byte comes, or when its time is up, and at once
// when bytes already wait.
TEST_F(ComPortTest, WaitAvailableEndsWithTheFirstByte) {
    ASSERT_EQ(port.open(com), com);
    auto start = Clock::now();
    EXPECT_EQ(port.wait_available(150), 0);
    EXPECT_GE(elapsed_ms(start), 140);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.write("OK");
    });
    start = Clock::now();
    int waiting = port.wait_available(5000);
    long took = elapsed_ms(start);
    sender.join();
    EXPECT_GE(waiting, 1);
    EXPECT_LT(took, 2500) << "the wait did not end with the byte";
    // The first wait may have ended with just the O there. After this pause both bytes are in, so
    // the count can be checked exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    EXPECT_EQ(port.wait_available(5000), 2);
    EXPECT_LT(elapsed_ms(start), 2500);
    // a hang-up ends the wait and leaves the port gone, so no caller spins on it
    ASSERT_EQ(port.read_array(reinterpret_cast<unsigned char*>(&waiting), 2), 2);
    peer.hang_up();
    start = Clock::now();
    // Both bytes were read out just above, so nothing waits and the 0 comes from the hang-up, long
    // before the 5000 ms are over.
    EXPECT_EQ(port.wait_available(5000), 0);
    EXPECT_LT(elapsed_ms(start), 2500);
    EXPECT_TRUE(port.gone());
    port.release();
    EXPECT_EQ(port.wait_available(10), 0);
}

// close gives -1 when there is nothing to close and some other nonzero value when there was.
// Transfers on a closed port give -1 at the call, and the peer must see none of their bytes.
TEST_F(ComPortTest, CloseAndOperationsOnAClosedPort) {
    EXPECT_EQ(port.close(), -1);
    ASSERT_EQ(port.open(com), com);
    EXPECT_NE(port.close(), 0);
    EXPECT_EQ(port.close(), -1);
    EXPECT_FALSE(port.is_open());
    unsigned char buf[4];
    EXPECT_EQ(port.write_byte(0x41), -1);
    EXPECT_EQ(port.read_byte(), -1);
    EXPECT_EQ(port.write_array(buf, 4), -1);
    EXPECT_EQ(port.read_array(buf, 4), -1);
    EXPECT_EQ(port.write_string("x"), -1);
    port.purge();
    port.release();
    EXPECT_TRUE(peer.read_for(100).empty());
}

TEST_F(ComPortTest, NumbersWithoutADevice) {
    EXPECT_EQ(port.open(256), -1);
    EXPECT_EQ(port.open(0), -1);
    EXPECT_EQ(port.open(-1), -1);
    EXPECT_EQ(port.open(99), -1);
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(serial::probe_port(256), -1);
    EXPECT_EQ(serial::probe_port(99), -1);
    // 256 leaves an open port as it was.
    ASSERT_EQ(port.open(com), com);
    EXPECT_EQ(port.open(256), -1);
    EXPECT_TRUE(port.is_open());
}

// A probe returns the number of a free port and -1 for a held one. The hold counts within one
// process as well, so a second object is refused just like another program.
TEST_F(ComPortTest, AccessIsExclusive) {
    EXPECT_EQ(serial::probe_port(com), com);
    ASSERT_EQ(port.open(com), com);
    EXPECT_EQ(serial::probe_port(com), -1);
    serial::CComPort second;
    EXPECT_EQ(second.open(com), -1);
    pid_t child = fork();
    if (child == 0) {
        serial::CComPort other;
        // _exit skips destructors and the test framework's shutdown, which would otherwise run a
        // second time in the child on the fixture it inherited.
        _exit(other.open(com) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened the port";
    // The child has been waited for, so its inherited descriptors are gone too, and this close
    // frees the device for the second object.
    port.close();
    EXPECT_EQ(second.open(com), com);
    second.release();
}

// A host's read of a hung-up line still takes its full time-out (a polling host does not spin);
// the port reports the device gone, and the update's reads then end at once.
TEST_F(ComPortTest, ADeadLineStillTakesTheFullReadTimeOut) {
    ASSERT_EQ(port.open(com), com);
    EXPECT_FALSE(port.gone());
    peer.hang_up();
    auto start = Clock::now();
    EXPECT_EQ(port.read_byte(), -1);
    EXPECT_GE(elapsed_ms(start), 500);
    EXPECT_TRUE(port.gone());
    EXPECT_EQ(port.write_byte(0x41), 0x41);  // a write reports its byte whatever happened
    EXPECT_TRUE(port.is_open());
    unsigned char buf[64];
    start = Clock::now();
    EXPECT_EQ(port.read_line(buf, 64), 0);
    EXPECT_LT(elapsed_ms(start), 400);
}

TEST_F(ComPortTest, AHangUpEndsTheUpdatesReadUnderWay) {
    ASSERT_EQ(port.open(com), com);
    std::atomic<long> waited{-1};
    std::atomic<int> got{-1};
    std::thread reader([&] {
        unsigned char buf[128];
        auto start = Clock::now();
        got = port.read_line(buf, 128);  // would wait 1780 ms
        waited = elapsed_ms(start);
    });
    // Lets the reader get into its wait first, so that the hang-up meets a read under way and not
    // one that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.hang_up();
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_LT(waited.load(), 1000);
    EXPECT_TRUE(port.gone());
    // The gone state belongs to the opened device; closing clears it.
    port.close();
    EXPECT_FALSE(port.gone());
}

TEST_F(ComPortTest, CloseEndsATransferUnderWayOnAnotherThread) {
    ASSERT_EQ(port.open(com), com);
    std::atomic<long> waited{0};
    // Starts at 0 so that the -1 checked below can only come from the interrupted read.
    std::atomic<int> got{0};
    std::thread reader([&] {
        unsigned char buf[128];
        auto start = Clock::now();
        got = port.read_array(buf, 128);  // would wait 1780 ms
        waited = elapsed_ms(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    EXPECT_NE(port.close(), 0);
    // The read had up to 1780 ms to run (500 + 128 * 10), so a close that merely waited for it
    // would exceed this limit.
    EXPECT_LT(elapsed_ms(start), 1000);
    reader.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_LT(waited.load(), 1500);
    // The descriptor is gone only once the reader left: the port opens again at once.
    EXPECT_EQ(port.open(com), com);
}

}  // namespace
