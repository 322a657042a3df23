#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <climits>
#include <thread>

#include "api/activity.h"
#include "api/globals.h"
#include "ostrana.h"
#include "pty_peer.h"
#include "update/update_job.h"

namespace {

const Bytes pass = {0x01, 0x30, 'M', 'R', '1', '0', '0', '0', '\r', 0x01, 0x31, 'M', 'R', '1', '0', '0', '0', '\r'};
const Bytes closing = {0x01, 0x30, 'G', 'H', '\r', 0x01, 0x31, 'G', 'H', '\r'};

bool wait_for_thread_end(int ms = 5000) {
    for (int waited = 0; (activity::current() == activity::Kind::exercise) && waited < ms; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !(activity::current() == activity::Kind::exercise);
}

class ExerciseTest : public ::testing::Test {
protected:
    static constexpr int com = 3;
    PtyPeer peer{com};

    void SetUp() override { ASSERT_EQ(init_dll(), 0); }
    void TearDown() override {
        stop_test();
        ASSERT_TRUE(wait_for_thread_end());
        close_comx();
    }

    // Everything the line carried, up to the closing commands and a little beyond.
    Bytes drain() {
        Bytes all;
        for (;;) {
            Bytes more = peer.read_for(300);
            if (more.empty()) return all;
            all.insert(all.end(), more.begin(), more.end());
        }
    }

    // The wire is n whole passes followed by exactly the closing bytes.
    static std::size_t whole_passes(const Bytes& wire) {
        if (wire.size() < closing.size()) return SIZE_MAX;
        std::size_t body = wire.size() - closing.size();
        if (body % pass.size() != 0) return SIZE_MAX;
        for (std::size_t i = 0; i < body; ++i)
            if (wire[i] != pass[i % pass.size()]) return SIZE_MAX;
        if (!std::equal(closing.begin(), closing.end(), wire.begin() + body)) return SIZE_MAX;
        return body / pass.size();
    }
};

TEST_F(ExerciseTest, PassesThenExactlyTheClosingCommands) {
    ASSERT_EQ(open_comx(com), 0);
    g_job->progress.store(77);
    ASSERT_EQ(start_test(), 0);
    EXPECT_EQ(update_progress(), 0);
    EXPECT_EQ(start_test(), -1);
    Bytes wire = peer.read_for(200);
    EXPECT_EQ(stop_test(), 0);
    ASSERT_TRUE(wait_for_thread_end());
    Bytes rest = drain();
    wire.insert(wire.end(), rest.begin(), rest.end());
    std::size_t passes = whole_passes(wire);
    ASSERT_NE(passes, SIZE_MAX) << hex_of(wire);
    EXPECT_GT(passes, 0u);
}

TEST_F(ExerciseTest, AStopBeforeTheFirstPassSendsOnlyTheClosingCommands) {
    ASSERT_EQ(open_comx(com), 0);
    g_test_running.store(0);
    // Start and stop at once; the thread's first test may or may not see the flag set.
    ASSERT_EQ(start_test(), 0);
    stop_test();
    ASSERT_TRUE(wait_for_thread_end());
    Bytes wire = drain();
    EXPECT_NE(whole_passes(wire), SIZE_MAX) << hex_of(wire);
}

TEST_F(ExerciseTest, AddressSelectionAndStopAll) {
    ASSERT_EQ(open_comx(com), 0);
    struct Case {
        int address;
        unsigned char sent;
    } cases[] = {{1, 0x30}, {2, 0x31}, {10, 0x39}, {0, 0x2F}, {209, 0x00}, {-47, 0x00},
                 // only the low 8 bits of a + 47, also where a + 47 leaves the int range
                 {INT_MAX, 0x2E}, {INT_MAX - 46, 0x00}, {INT_MIN, 0x2F}};
    for (const Case& c : cases) {
        EXPECT_EQ(set_adr(c.address), 0);
        EXPECT_EQ(peer.read_for(500, 2), (Bytes{0x01, c.sent})) << c.address;
    }
    EXPECT_EQ(stop_all(), 0);
    EXPECT_EQ(peer.read_for(500, 1), Bytes{0x21});
}

TEST_F(ExerciseTest, StopAllDoesNotStopTheLoop) {
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(start_test(), 0);
    peer.read_for(50);
    EXPECT_EQ(stop_all(), 0);
    EXPECT_EQ(g_test_running.load(), 1);
    EXPECT_FALSE(peer.read_for(100).empty());
}

TEST_F(ExerciseTest, WithoutAPortTheLoopSendsNothingAndEndsOnStop) {
    ASSERT_EQ(start_test(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE((activity::current() == activity::Kind::exercise));
    EXPECT_EQ(start_update("a", "b"), -1);
    stop_test();
    ASSERT_TRUE(wait_for_thread_end());
    ASSERT_EQ(open_comx(com), 0);
    EXPECT_TRUE(peer.read_for(200).empty());
}

TEST_F(ExerciseTest, ARestartWaitsForTheWindingDownThread) {
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(start_test(), 0);
    // Nobody reads the line, so it fills up and the thread's writes take their time-outs:
    // after the stop it is still winding down.
    int queued = -1, before = -2;
    for (int waited = 0; queued != before && waited < 10000; waited += 200) {
        before = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ioctl(peer.master(), FIONREAD, &queued);
    }
    stop_test();
    ASSERT_TRUE((activity::current() == activity::Kind::exercise));
    EXPECT_EQ(start_test(), -1);
    EXPECT_EQ(g_test_running.load(), 0);  // the refusal did not revive the old loop
    std::thread reader([&] { drain(); });
    ASSERT_TRUE(wait_for_thread_end(20000));
    reader.join();
    EXPECT_EQ(start_test(), 0);
}

}  // namespace
