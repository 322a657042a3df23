// The exercise against the simulator's controllers in virtual time: the thread writes to the
// line current at each write, and the tests read what it wrote once it has ended.
#include "exercise/exercise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "activity/activity.h"
#include "api/globals.h"
#include "ostrana.h"
#include "pty_peer.h"
#include "simulated_line.h"
#include "update/update_job.h"
#include "update/update_thread.h"

namespace {

const Bytes pass = {0x01, 0x30, 'M', 'R', '1', '0', '0', '0', '\r', 0x01, 0x31, 'M', 'R', '1', '0', '0', '0', '\r'};
const Bytes closing = {0x01, 0x30, 'G', 'H', '\r', 0x01, 0x31, 'G', 'H', '\r'};

std::atomic<SimulatedLine*> current{nullptr};
serial::Line current_line() { return current.load()->line(); }

// What a start showed under its claim: how often the hook ran, and whether the exercise held the
// activity then with its thread not yet started.
std::atomic<int> claimed_calls{0};
std::atomic<bool> claimed_before_thread{false};
void on_claimed() {
    ++claimed_calls;
    claimed_before_thread.store(activity::current() == activity::Kind::exercise && current.load()->wire().empty());
}

bool wait_for_thread_end(int ms = 5000) {
    for (int waited = 0; activity::current() == activity::Kind::exercise && waited < ms; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return activity::current() != activity::Kind::exercise;
}

Bytes repeat(const Bytes& part, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The wire is n whole passes followed by exactly the closing bytes.
std::size_t whole_passes(const Bytes& wire) {
    if (wire.size() < closing.size()) return SIZE_MAX;
    std::size_t body = wire.size() - closing.size();
    if (body % pass.size() != 0) return SIZE_MAX;
    if (wire != concat({repeat(pass, body / pass.size()), closing})) return SIZE_MAX;
    return body / pass.size();
}

class ExerciseTest : public ::testing::Test {
protected:
    SimulatedLine sim;

    void SetUp() override {
        current.store(&sim);
        claimed_calls.store(0);
        claimed_before_thread.store(false);
    }
    void TearDown() override {
        stop_test();
        ASSERT_TRUE(wait_for_thread_end());
    }
    bool start() { return exercise::start(current_line, sim.clock(), g_test_running, on_claimed); }
    // Stops the exercise from its own thread once the n-th "MR1000" went out on `line`.
    static void stop_after_commands(SimulatedLine& line, int n) {
        line.on_command([n, count = 0](const std::string& command) mutable {
            if (command == "MR1000" && ++count == n) stop_test();
        });
    }
};

TEST_F(ExerciseTest, PassesThenExactlyTheClosingCommands) {
    // The first command waits until the second start was tried, so that the exercise (instant in
    // virtual time) is still at work then; the fifth, in the third pass, stops it.
    std::atomic<bool> second_start_tried{false};
    sim.on_command([&, count = 0](const std::string& command) mutable {
        if (command != "MR1000") return;
        ++count;
        if (count == 1) {
            for (int waited = 0; !second_start_tried.load() && waited < 5000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (count == 5) stop_test();  // the pass is finished all the same
    });
    ASSERT_TRUE(start());
    EXPECT_EQ(claimed_calls.load(), 1);
    EXPECT_TRUE(claimed_before_thread.load()) << "the hook runs under the claim, before the thread writes";
    EXPECT_FALSE(start()) << "a second start while the first runs";
    EXPECT_EQ(claimed_calls.load(), 1) << "a refused start shows nothing";
    second_start_tried.store(true);
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_EQ(hex_of(sim.wire()), hex_of(concat({repeat(pass, 3), closing})));
    EXPECT_EQ(g_test_running.load(), 0);
}

TEST_F(ExerciseTest, AStopAtOnceSendsWholePassesOnly) {
    ASSERT_TRUE(start());
    stop_test();
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_NE(whole_passes(sim.wire()), SIZE_MAX) << hex_of(sim.wire());
}

TEST_F(ExerciseTest, EachWriteGoesThroughTheLineCurrentAtThatMoment) {
    SimulatedLine second;
    sim.on_command([&](const std::string& command) {
        if (command == "MR1000") current.store(&second);  // the port is replaced after the first command
    });
    stop_after_commands(second, 2);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_EQ(hex_of(sim.wire()), hex_of(Bytes(pass.begin(), pass.begin() + 9)));
    EXPECT_EQ(hex_of(second.wire()), hex_of(concat({Bytes(pass.begin() + 9, pass.end()), pass, closing})));
}

TEST(Exercise, AddressSelectionAndStopAll) {
    struct Case {
        int address;
        unsigned char sent;
    } cases[] = {{1, 0x30},
                 {2, 0x31},
                 {10, 0x39},
                 {0, 0x2F},
                 {209, 0x00},
                 {-47, 0x00},
                 // only the low 8 bits of a + 47, also where a + 47 leaves the int range
                 {INT_MAX, 0x2E},
                 {INT_MAX - 46, 0x00},
                 {INT_MIN, 0x2F}};
    for (const Case& c : cases) {
        SimulatedLine line;
        EXPECT_TRUE(exercise::select_address(line.line(), c.address));
        EXPECT_EQ(line.wire(), (Bytes{0x01, c.sent})) << c.address;
    }
    SimulatedLine line;
    exercise::stop_all(line.line());
    EXPECT_EQ(line.wire(), Bytes{0x21});
    EXPECT_EQ(line.commands(), std::vector<std::string>{"stop-all"});
    line.close();
    EXPECT_FALSE(exercise::select_address(line.line(), 1));
}

TEST_F(ExerciseTest, StopAllDoesNotStopTheLoop) {
    std::atomic<bool> may_stop{false};
    sim.on_command([&](const std::string& command) {
        if (command == "MR1000" && may_stop.load()) stop_test();
    });
    ASSERT_TRUE(start());
    SimulatedLine other;
    exercise::stop_all(other.line());
    EXPECT_EQ(g_test_running.load(), 1);
    EXPECT_EQ(activity::current(), activity::Kind::exercise);
    may_stop.store(true);
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_NE(whole_passes(sim.wire()), SIZE_MAX);
    EXPECT_GE(whole_passes(sim.wire()), 1u);
}

TEST_F(ExerciseTest, WithoutAPortTheLoopSendsNothingAndEndsOnStop) {
    sim.close();
    ASSERT_TRUE(start());
    CUpdateJob other{sim.line(), sim.clock()};
    EXPECT_FALSE(begin_update(other, "a", "b"));  // no update while the exercise runs
    stop_test();
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_TRUE(sim.wire().empty());
}

TEST_F(ExerciseTest, ARestartWaitsForTheWindingDownThread) {
    std::atomic<bool> closing_begun{false}, go_on{false};
    sim.on_command([&](const std::string& command) {
        if (command == "MR1000") stop_test();
        if (command != "GH" || closing_begun.load()) return;
        closing_begun.store(true);
        while (!go_on.load()) std::this_thread::yield();  // a slow line: the thread is winding down
    });
    ASSERT_TRUE(start());
    while (!closing_begun.load()) std::this_thread::yield();
    EXPECT_EQ(activity::current(), activity::Kind::exercise);
    EXPECT_FALSE(start());
    EXPECT_EQ(g_test_running.load(), 0);  // the refusal did not revive the old loop
    go_on.store(true);
    ASSERT_TRUE(wait_for_thread_end());
    EXPECT_EQ(hex_of(sim.wire()), hex_of(concat({pass, closing})));
    sim.on_command({});
    EXPECT_TRUE(start());
}

}  // namespace
