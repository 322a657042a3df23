/*
 * Drives the exported C functions against a pseudo-terminal peer that stands in for the device on
 * port 4, and compares return codes, states and the bytes that reach the line. The library's state
 * is global to the process, so the fixture initialises it before each test and afterwards stops
 * the running activity, waits for it to end and closes the port. Tests that start an update wait
 * until no activity is left before they read its final state and result.
 */
#include "ostrana.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "activity/activity.h"
#include "api/globals.h"
#include "image_builder.h"
#include "pty_peer.h"
#include "update/update_job.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms. The last look after the deadline counts a condition that came true during the
// final sleep.
bool wait_until(const std::function<bool()>& condition, int ms = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A small image on disk, fit to be the loader and the firmware image.
class LoaderImage {
public:
    // Must stay declared before path: members are initialised in declaration order, and path is
    // taken from this one.
    TempImage file{ascii_hex(boot_table({{0x8000, pattern(8, 1)}})), "exports"};
    const char* path = file.path().c_str();
};

bool workers_idle() { return activity::idle(); }

class ExportsTest : public ::testing::Test {
protected:
    static constexpr int com = 4;
    PtyPeer peer{com};

    void SetUp() override { ASSERT_EQ(init_dll(), 0); }
    void TearDown() override {
        stop_update();
        // The port is closed only once no worker can be using it. An activity left running would
        // also make the next SetUp fail, since init_dll then answers -1.
        ASSERT_TRUE(wait_until(workers_idle));
        close_comx();
    }
};

TEST_F(ExportsTest, AFreshLibrary) {
    EXPECT_EQ(update_state(), 0);
    EXPECT_EQ(update_progress(), 0);
    EXPECT_EQ(error(), 0);
    EXPECT_EQ(sendbyte(0x41), -1);
    EXPECT_EQ(readbyte(), -1);
    EXPECT_EQ(close_comx(), -1);
    EXPECT_EQ(set_baudrate("9600"), 0);
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(set_adr(1), 0);
    EXPECT_EQ(stop_all(), 0);
    EXPECT_EQ(stop_update(), 0);
    EXPECT_TRUE(peer.read_for(100).empty());
}

TEST_F(ExportsTest, OpenComxChecksOnlyTheUpperBound) {
    ASSERT_EQ(open_comx(com), 0);
    EXPECT_EQ(open_comx(10), -1);  // nothing changes: the port stays open
    // Only the low byte goes out and comes back: 0x141 & 0xFF is 0x41.
    EXPECT_EQ(sendbyte(0x141), 0x41);
    EXPECT_EQ(peer.read_for(500, 1), Bytes{0x41});
    for (int n : {0, -1, 9}) {
        // Opened anew in each round, so the failing sendbyte below shows that the open with n
        // closed a port that was open.
        ASSERT_EQ(open_comx(com), 0);
        EXPECT_EQ(open_comx(n), 0) << n;  // closes the open port, then the open fails
        EXPECT_EQ(sendbyte(1), -1) << n;
        EXPECT_EQ(readbyte(), -1) << n;
    }
    EXPECT_EQ(portscan(com), com);
    EXPECT_EQ(portscan(256), -1);
}

TEST_F(ExportsTest, ReopeningRestoresTheDefaultRate) {
    ASSERT_EQ(open_comx(com), 0);
    EXPECT_EQ(set_baudrate("9600"), 0);
    termios t;
    // On Linux the master side reports the settings of the terminal pair, so this sees the rate
    // the library set on its own end.
    tcgetattr(peer.master(), &t);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    ASSERT_EQ(open_comx(com), 0);
    tcgetattr(peer.master(), &t);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_EQ(portscan(com), -1);  // held by the library
}

TEST_F(ExportsTest, PassThrough) {
    ASSERT_EQ(open_comx(com), 0);
    EXPECT_EQ(sendstring("GH\r"), 3);
    // A zero byte and the flow-control characters XON (0x11) and XOFF (0x13) must arrive as plain
    // data.
    const unsigned char bytes[] = {0x00, 0x11, 0x13};
    EXPECT_EQ(sendarray(bytes, 3), 3);
    EXPECT_EQ(peer.read_for(500, 6), (Bytes{'G', 'H', '\r', 0x00, 0x11, 0x13}));
    // Two equal halves: the arrays match only if the first read takes three bytes and leaves the
    // rest for the second.
    peer.write("xyzxyz");
    unsigned char a[3], b[3];
    EXPECT_EQ(readarray(a, 3), 3);
    EXPECT_EQ(readstring(b, 3), 3);
    EXPECT_EQ(Bytes(a, a + 3), Bytes(b, b + 3));
    peer.write("Q");
    EXPECT_EQ(readbyte(), 'Q');
    EXPECT_NE(close_comx(), 0);
    EXPECT_EQ(close_comx(), -1);
}

TEST_F(ExportsTest, BadArgumentsAreRefusedWithoutTouchingThePort) {
    ASSERT_EQ(open_comx(com), 0);
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(sendstring(nullptr), -1);
    EXPECT_EQ(sendarray(nullptr, 3), -1);
    EXPECT_EQ(sendarray(buf, -1), -1);
    EXPECT_EQ(readarray(nullptr, 3), -1);
    EXPECT_EQ(readarray(buf, -5), -1);
    EXPECT_EQ(readstring(nullptr, 1), -1);
    EXPECT_EQ(set_baudrate(nullptr), 0);
    // A missing path is refused before the activity is claimed, so no thread starts.
    EXPECT_EQ(start_update(nullptr, "x"), -1);
    EXPECT_EQ(start_update("x", nullptr), -1);
    EXPECT_EQ(sendarray(buf, 0), 0);
    EXPECT_TRUE(peer.read_for(100).empty());
}

// The port is looked at before the images, so the missing files go unreported. The update ends in
// the loader phase's own state, 1, not the failed one, and reading the result once clears it.
TEST_F(ExportsTest, UpdateOnAClosedPort) {
    ASSERT_EQ(start_update("/nonexistent/loader.hex", "/nonexistent/firmware.hex"), 0);
    ASSERT_TRUE(wait_until(workers_idle));
    EXPECT_EQ(update_state(), 1);
    EXPECT_EQ(error(), -2);
    EXPECT_EQ(error(), 0);
    EXPECT_EQ(g_job->running.load(), 0);
}

// With the port open the images are read, and the refusal comes before anything is sent: failed
// state -1, file error -1.
TEST_F(ExportsTest, MissingLoaderImage) {
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(start_update("/nonexistent/loader.hex", "/nonexistent/firmware.hex"), 0);
    ASSERT_TRUE(wait_until(workers_idle));
    EXPECT_EQ(update_state(), -1);
    EXPECT_EQ(error(), -1);
    EXPECT_TRUE(peer.read_for(100).empty());
}

TEST_F(ExportsTest, OneActivityAtATime) {
    ASSERT_EQ(open_comx(com), 0);
    g_job->progress.store(77);
    ASSERT_EQ(start_test(), 0);
    EXPECT_EQ(update_progress(), 0) << "the exercise's start clears the last update's progress";
    EXPECT_EQ(start_test(), -1);
    // A start refused by an activity other than an update still resets the progress, so 42 becomes
    // 0 while the state stays.
    g_job->progress.store(42);
    EXPECT_EQ(start_update("a", "b"), -1);
    EXPECT_EQ(update_progress(), 0);
    EXPECT_EQ(update_state(), 0);  // the refused start changed nothing else
    EXPECT_EQ(init_dll(), -1);
    EXPECT_EQ(stop_update(), 0);  // either stop name stops either activity
    ASSERT_TRUE(wait_until(workers_idle));

    // An update at work (its loader waits 510 ms for the echo of "A") keeps the exercise out.
    peer.read_for(50);
    LoaderImage loader;
    ASSERT_EQ(start_update(loader.path, loader.path), 0);
    // Holds at once, because the start stores the loader state before it creates the thread.
    EXPECT_EQ(update_state(), 1);
    EXPECT_EQ(start_test(), -1);
    EXPECT_EQ(start_update("a", "b"), -1);
    EXPECT_EQ(init_dll(), -1);
    ASSERT_TRUE(wait_until(workers_idle));
    EXPECT_EQ(update_state(), -1);
    // The peer stays silent here, so the update ends for want of the echoed "A".
    EXPECT_EQ(error(), -4);
}

TEST_F(ExportsTest, InitDllReleasesThePort) {
    ASSERT_EQ(open_comx(com), 0);
    EXPECT_EQ(portscan(com), -1);
    EXPECT_EQ(init_dll(), 0);
    EXPECT_EQ(portscan(com), com);
    EXPECT_EQ(sendbyte(1), -1);
}

TEST_F(ExportsTest, StopTestEndsAnUpdateAsStopped) {
    ASSERT_EQ(open_comx(com), 0);
    // "A" echoed, then the stop lands in the pause that follows it.
    std::thread echo([&] {
        Bytes a = peer.read_for(2000, 1);
        if (!a.empty()) peer.write(a);
    });
    LoaderImage loader;
    ASSERT_EQ(start_update(loader.path, loader.path), 0);
    // After the join the echo has been written, and the peer is used by this thread alone again.
    echo.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_test();
    ASSERT_TRUE(wait_until(workers_idle));
    EXPECT_EQ(update_state(), -1);
    // The stop came before the end was decided, so the result is "stopped" and not an echo error.
    EXPECT_EQ(error(), -7);
    EXPECT_TRUE(peer.read_for(100).empty());  // no loader byte went out after the stop
}

}  // namespace
