// Starts, stops and ends through the exports, as a host meets them: a close or a reopen of the port
// ends an update waiting on it with its phase's negative state and -7; phase 1 answers a stop
// within one exchange against a slowly echoing far end; a restart the moment the end is visible is
// taken; a close never waits out a reader's time-out; a tty another program holds exclusively is
// left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "far_end.h"
#include "ostrana.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool ended() {
    int s = update_state();
    return s == 5 || s < 0;
}

class LifecycleTest : public ::testing::Test {
protected:
    static constexpr int com = 4;
    void SetUp() override {
        ASSERT_TRUE(wait_until(activity::idle, 5000));
        ASSERT_EQ(init_dll(), 0);
    }
    void TearDown() override {
        stop_update();
        EXPECT_TRUE(wait_until(activity::idle, 5000)) << "a worker did not end after the stop";
        close_comx();
        for (const std::string& f : files_) unlink(f.c_str());
    }
    std::string file(const std::string& text, const char* tag) {
        files_.push_back(temp_file(text, tag));
        return files_.back();
    }

private:
    std::vector<std::string> files_;
};

// The port's side of a stop by the host: open_comx and close_comx end the read under way on the
// real port. Which wait a stop cuts short, and with what state, the update's virtual-time test
// shows for every phase (EveryStopByTheHostEndsWithItsPhaseAndStopped); here the loader echo,
// the first wait after phase 1's first pause, is enough.
TEST_F(LifecycleTest, ACloseOrReopenDuringAWaitEndsWithItsPhaseAndMinusSeven) {
    std::string loader = file(ascii_hex(boot_table({{0x8000, Bytes(16, 0x21)}})), "life-loader");
    std::string firmware = file(ascii_hex(boot_table({{0x3F0000, Bytes(300, 0x42)}})), "life-fw");
    struct Case {
        const char* name;
        FarEnd::HangUp silent_from;
        std::function<void()> stop;
        int state;
    } cases[] = {
        {"open_comx during a loader echo",
         [](FarEnd::Event e, const std::string&, std::size_t n) { return e == FarEnd::Event::rom_byte && n == 10; },
         [] { open_comx(com); }, -1},
        {"close_comx during a loader echo",
         [](FarEnd::Event e, const std::string&, std::size_t n) { return e == FarEnd::Event::rom_byte && n == 10; },
         [] { close_comx(); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPeer peer(com);
        FarEnd far(peer, c.silent_from, 3, true);
        ASSERT_EQ(open_comx(com), 0);
        ASSERT_EQ(start_update(loader.c_str(), firmware.c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return far.hung_up(); }, 15000)) << "the far end never fell silent";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the library is in its wait
        ASSERT_FALSE(ended()) << "state " << update_state();
        auto stopped = Clock::now();
        c.stop();
        EXPECT_TRUE(wait_until(ended, 3000)) << "no end after the stop, state " << update_state();
        EXPECT_LT(seconds_since(stopped), 1.5);
        EXPECT_EQ(update_state(), c.state);
        EXPECT_EQ(error(), -7);
        ASSERT_TRUE(wait_until(activity::idle, 2000));
        close_comx();
    }
}

// A ROM boot loader that echoes every byte, each after `delay`: slow, but within the read time-out.
class SlowEcho {
public:
    SlowEcho(PtyPeer& peer, std::chrono::milliseconds delay)
        : peer_(peer), delay_(delay), thread_([this] { serve(); }) {}
    ~SlowEcho() {
        stop_ = true;
        thread_.join();
    }
    std::size_t received() const { return received_.load(); }

private:
    void serve() {
        std::deque<std::pair<Clock::time_point, unsigned char>> due;
        while (!stop_) {
            for (unsigned char b : peer_.read_for(2)) {
                due.emplace_back(Clock::now() + delay_, b);
                ++received_;
            }
            while (!due.empty() && due.front().first <= Clock::now()) {
                peer_.write(Bytes{due.front().second});
                due.pop_front();
            }
        }
    }
    PtyPeer& peer_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

TEST_F(LifecycleTest, PhaseOneAnswersAStopWithinOneExchangeAgainstASlowEcho) {
    // "A", a pause of 1 s, three data bytes, then ten zero bytes and a pause of 1 s: each echo
    // comes 300 ms late, so the zero run alone takes 3 s.
    std::string loader = file(ascii_hex(Bytes{0x11, 0x22, 0x33}), "slow-loader");
    std::string firmware = file(ascii_hex(boot_table({{0x3F0000, Bytes(16, 0x42)}})), "slow-fw");
    struct Case {
        const char* name;
        std::size_t bytes_before_stop;
        int extra_ms;
    } cases[] = {
        {"in the first pause", 1, 400},
        {"in the zero run", 1 + 3 + 2, 0},
        {"in the last pause", 1 + 3 + 10, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPeer peer(com);
        SlowEcho rom(peer, std::chrono::milliseconds(300));
        ASSERT_EQ(open_comx(com), 0);
        ASSERT_EQ(start_update(loader.c_str(), firmware.c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return rom.received() >= c.bytes_before_stop; }, 15000));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.extra_ms));
        ASSERT_EQ(update_state(), 1);
        auto stopped = Clock::now();
        stop_update();
        ASSERT_TRUE(wait_until(ended, 6000));
        double took = seconds_since(stopped);
        EXPECT_LT(took, 0.51 + 0.6) << "the stop took " << took << " s";  // one read time-out, and slack
        EXPECT_EQ(update_state(), -1);
        EXPECT_EQ(error(), -7);
        ASSERT_TRUE(wait_until(activity::idle, 2000));
        close_comx();
    }
}

// A host that starts again the moment it sees the end (a final state, or error() giving -2) is
// never refused, whichever start it makes.
TEST_F(LifecycleTest, ARestartTheMomentTheEndIsVisibleIsTaken) {
    PtyPeer peer(com);
    std::atomic<bool> draining{true};
    std::thread drain([&] {  // the exercise's passes must not fill the line
        while (draining) peer.read_for(10);
    });
    const char* missing = "/nonexistent/ostrana/image.hex";
    const int rounds = 1500;
    for (bool port_open : {false, true}) {
        SCOPED_TRACE(port_open ? "open port, missing image (state -1)" : "closed port (error -2)");
        int refused = 0;
        for (int i = 0; i < rounds; ++i) {
            if (port_open && sendstring("") != 0) {
                ASSERT_EQ(open_comx(com), 0);
            }
            ASSERT_EQ(start_update(missing, missing), 0) << "round " << i;
            if (port_open) {
                while (update_state() != -1) {
                }
                EXPECT_EQ(error(), -1);
            } else {
                while (error() != -2) {
                }
            }
            // the end is visible: start again at once
            switch (i % 3) {
            case 0: refused += start_update(missing, missing) != 0; break;
            case 1: refused += init_dll() != 0; break;
            default:
                refused += start_test() != 0;
                stop_test();
                break;
            }
            ASSERT_TRUE(wait_until(activity::idle, 3000));
            error();
        }
        EXPECT_EQ(refused, 0) << "of " << rounds << " restarts";
    }
    draining = false;
    drain.join();
}

// Two host threads close and reopen the port, between COM 1 and COM 2, while two others read
// with a long time-out: every close wakes the readers of the open it closes, so neither a close
// nor an open waits for a reader.
TEST_F(LifecycleTest, CloseAndReopenNeverWaitOutAReader) {
    PtyPeer one(1), two(2);
    ASSERT_EQ(open_comx(1), 0);
    std::atomic<bool> go{true};
    std::atomic<long> longest_us{0}, switches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; go; ++j) {
                auto before = Clock::now();
                if (j % 2) close_comx();
                else
                    open_comx(1 + (j / 2 + t) % 2);
                long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
                long seen = longest_us.load();
                while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {
                }
                ++switches;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            std::vector<unsigned char> buf(3000);  // 30.5 s time-out on a silent line
            while (go) readarray(buf.data(), static_cast<int>(buf.size()));
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    go = false;
    for (std::thread& t : threads) t.join();
    auto closing = Clock::now();
    close_comx();
    for (std::thread& t : readers) t.join();
    EXPECT_LT(seconds_since(closing), 1.0) << "the last close did not end the reads";
    EXPECT_LT(longest_us.load(), 1000000) << "a close or open waited " << longest_us.load() / 1000 << " ms, over "
                                          << switches.load() << " closes and opens";
    EXPECT_GT(switches.load(), 20);
}

// A tty that another program holds in exclusive mode: refused (also to root, whom the kernel lets
// in), and its exclusive mode stays set.
TEST_F(LifecycleTest, AnExclusiveTtyOfAnotherProgramIsRefusedAndLeftExclusive) {
    PtyPeer peer(com);
    int other = ::open(peer.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(open_comx(com), 0);
    EXPECT_EQ(sendbyte(0x41), -1) << "the library took a tty held exclusively";
    EXPECT_EQ(portscan(com), -1);
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the other program's exclusive mode was cleared";
    // Once the other program lets go, the port is ours; our close clears only our own mode.
    ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
    EXPECT_EQ(open_comx(com), 0);
    EXPECT_EQ(sendbyte(0x41), 0x41);
    EXPECT_GT(close_comx(), 0);
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(other);
}

}  // namespace
