// Whole updates through the exports against a pty far end: a line that dies in each phase,
// image files that must be refused, repeated updates (run under LeakSanitizer in the asan
// build), and init_dll while the port is open or a worker runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "activity/activity.h"
#include "api/globals.h"
#include "far_end.h"
#include "ostrana.h"
#include "serial/com_port.h"
#include "update/update_job.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

bool idle() { return activity::idle(); }

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double wall_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

class Images {
public:
    Images() {
        loader = add(ascii_hex(boot_table({{0x8000, pattern(8, 1)}})), "loader");
        firmware = add(ascii_hex(boot_table({{0x3F0000, pattern(300, 2)}, {0x3F8000, pattern(10, 3)}})), "fw");
    }
    ~Images() {
        for (const std::string& f : files_) {
            chmod(f.c_str(), 0600);
            unlink(f.c_str());
        }
    }
    std::string add(const std::string& text, const char* tag) {
        files_.push_back(temp_file(text, tag));
        return files_.back();
    }
    std::string loader, firmware;

private:
    std::vector<std::string> files_;
};

class ReliabilityTest : public ::testing::Test {
protected:
    static constexpr int com = 5;
    void SetUp() override {
        ASSERT_TRUE(wait_until(idle, 5000));
        ASSERT_EQ(init_dll(), 0);
    }
    void TearDown() override {
        stop_update();
        EXPECT_TRUE(wait_until(idle, 5000)) << "a worker did not end after the stop";
        close_comx();
    }
    // Starts an update and waits for its end (the activity idle again); false when it did not end in time.
    bool run_update(const std::string& loader, const std::string& firmware, int ms = 15000) {
        if (start_update(loader.c_str(), firmware.c_str()) != 0) return false;
        return wait_until([] { return (activity::current() != activity::Kind::update); }, ms);
    }
    Images images;
};

// The real port's side of a dead line, which the virtual-time test of every phase's wait
// (AHangUpEndsEveryWaitAtOnce) cannot show: the pty's hang-up reaches the update through the
// port, so a wait without limit (an erase) ends at once, the CPU stays idle meanwhile, and a
// fresh port opens afterwards.
TEST_F(ReliabilityTest, AHangUpOfTheRealPortEndsAWaitWithoutLimit) {
    auto peer = std::make_unique<PtyPeer>(com);
    FarEnd far(*peer, [](FarEnd::Event e, const std::string& c, std::size_t) {
        return e == FarEnd::Event::command && c == "EFC\r";
    });
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(start_update(images.loader.c_str(), images.firmware.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return far.hung_up(); }, 10000)) << "the far end never reached its hang-up";
    double cpu0 = cpu_seconds(), wall0 = wall_seconds();
    // A read time-out is 0.5 s and more: the wait ends before its first one ends.
    EXPECT_TRUE(wait_until([] { return (activity::current() != activity::Kind::update); }, 1500))
        << "the update did not end on a dead line";
    double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
    EXPECT_LT(cpu, 0.10 * wall + 0.05) << "CPU " << cpu << " s over " << wall << " s of a dead line";
    EXPECT_EQ(update_state(), -3);
    EXPECT_EQ(error(), 0);

    // The next port of the host works.
    const int fresh_com = 6;
    PtyPeer fresh(fresh_com);
    ASSERT_EQ(open_comx(fresh_com), 0);
    EXPECT_EQ(sendbyte(0x5A), 0x5A);
    EXPECT_EQ(fresh.read_for(1000, 1), Bytes{0x5A});
    close_comx();
}

// Files an update must refuse, as the loader image or as the firmware image: both images are
// read before anything is sent, so either way the update ends in state -1 with result -1 and
// the line carries nothing.
TEST_F(ReliabilityTest, BadImageFilesAreRefused) {
    std::mt19937 random(7);
    std::string garbage;
    for (int i = 0; i < 4096; ++i) {
        char c = static_cast<char>(random() & 0xFF);
        garbage += c == 0x03 ? '\x04' : c;  // binary, but never an ETX
    }
    std::string whole = ascii_hex(boot_table({{0x8000, pattern(8, 1)}}));
    std::string cut = whole.substr(0, whole.size() - 1);         // no ETX
    std::string long_line = "\x02" + std::string(3 << 20, 'A');  // 3 MB without CR or ETX
    std::string dir = "/tmp/ostrana-rel-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string name, path;
    };
    std::vector<Case> cases = {
        {"empty", images.add("", "empty")},
        {"binary garbage", images.add(garbage, "garbage")},
        {"no ETX", images.add(cut, "cut")},
        {"a very long line and no ETX", images.add(long_line, "long")},
        {"a directory", dir},
        {"a path through a regular file", images.loader + "/x"},
        {"a named pipe nobody writes to", fifo},
    };
    std::string unreadable = images.add(whole, "mode000");
    chmod(unreadable.c_str(), 0);
    if (geteuid() != 0) {
        cases.push_back({"mode 000", unreadable});
    } else {
        std::printf("note: running as root, mode 000 does not stop reading; the case is left out\n");
    }

    auto run_case = [&](const Case& c, bool as_loader) {
        SCOPED_TRACE(c.name + (as_loader ? " as the loader image" : " as the firmware image"));
        PtyPeer peer(com);
        ASSERT_EQ(open_comx(com), 0);
        const std::string& loader = as_loader ? c.path : images.loader;
        const std::string& firmware = as_loader ? images.firmware : c.path;
        ASSERT_EQ(start_update(loader.c_str(), firmware.c_str()), 0);
        bool ended = wait_until([] { return (activity::current() != activity::Kind::update); }, 3000);
        if (!ended) {
            stop_update();
            ended = wait_until([] { return (activity::current() != activity::Kind::update); }, 3000);
            EXPECT_TRUE(ended) << "the update is stuck, even after the stop (state " << update_state() << ")";
            if (!ended) {
                // Let a reader blocked in open() go, so the test can end.
                int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                EXPECT_TRUE(wait_until([] { return (activity::current() != activity::Kind::update); }, 3000));
            }
            ADD_FAILURE() << "did not end by itself";
            close_comx();
            return;
        }
        EXPECT_EQ(update_state(), -1);
        EXPECT_EQ(error(), -1);
        EXPECT_EQ(hex_of(peer.read_for(200)), "") << "bytes sent for a refused image";
        close_comx();
    };
    for (const Case& c : cases) run_case(c, true);
    for (const Case& c : cases) run_case(c, false);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

// The images are read once, before anything is sent: a firmware file rewritten in place while
// the update runs changes nothing of what goes out.
TEST_F(ReliabilityTest, AnImageRewrittenDuringTheUpdateChangesNothing) {
    const Bytes original = pattern(300, 2);
    std::string firmware = images.add(ascii_hex(boot_table({{0x3F0000, original}})), "rewritten");
    const std::string replacement = ascii_hex(boot_table({{0x3F0000, pattern(300, 9)}, {0x3F8000, pattern(600, 4)}}));
    PtyPeer peer(com);
    FarEnd far(peer, [&](FarEnd::Event e, const std::string& what, std::size_t) {
        if (e == FarEnd::Event::command && what.rfind("CS", 0) == 0) {
            FILE* f = std::fopen(firmware.c_str(), "wb");
            std::fwrite(replacement.data(), 1, replacement.size(), f);
            std::fclose(f);
        }
        return false;
    });
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_TRUE(run_update(images.loader, firmware));
    EXPECT_EQ(update_state(), 5);
    EXPECT_EQ(error(), 1);
    std::string carried;
    int addresses = 0;
    for (const std::string& command : far.commands()) {
        if (command.rfind("SA", 0) == 0) ++addresses;
        if (command.rfind("SD", 0) == 0) carried += command.substr(3, static_cast<unsigned char>(command[2]));
    }
    EXPECT_EQ(addresses, 1);
    EXPECT_EQ(carried, std::string(original.begin(), original.end()));
    close_comx();
}

// Fifty updates on a closed port and three whole ones: the leak check of the asan build runs
// at exit over all of them.
TEST_F(ReliabilityTest, RepeatedUpdates) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(run_update(images.loader, images.firmware, 2000)) << i;
        ASSERT_EQ(update_state(), 1) << i;
        ASSERT_EQ(error(), -2) << i;
    }
    for (int i = 0; i < 3; ++i) {
        PtyPeer peer(com);
        FarEnd far(peer);
        ASSERT_EQ(open_comx(com), 0);
        ASSERT_TRUE(run_update(images.loader, images.firmware)) << i;
        EXPECT_EQ(update_state(), 5) << i;
        EXPECT_EQ(error(), 1) << i;
        EXPECT_EQ(update_progress(), 100) << i;
        close_comx();
    }
}

// init_dll refuses while a worker is at work and then changes nothing; otherwise it releases
// the port and gives a fresh job.
TEST_F(ReliabilityTest, InitDllWithAnOpenPortOrAWorker) {
    PtyPeer peer(com);
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(init_dll(), 0);
    EXPECT_FALSE(g_port->is_open()) << "init_dll left the port open";
    EXPECT_EQ(portscan(com), com) << "the device is still held";

    // An update in its first phase (the ROM echoes, the loader download runs).
    {
        FarEnd far(peer);
        ASSERT_EQ(open_comx(com), 0);
        ASSERT_EQ(start_update(images.loader.c_str(), images.firmware.c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return far.rom_bytes() > 0; }, 3000));
        std::string loader = g_job->loader_path;
        EXPECT_EQ(init_dll(), -1);
        EXPECT_TRUE(g_port->is_open()) << "the port went away under the update";
        EXPECT_EQ(g_job->loader_path, loader);
        EXPECT_TRUE((activity::current() == activity::Kind::update));
        EXPECT_EQ(g_job->running.load(), 1) << "init_dll stopped the update";
        ASSERT_TRUE(wait_until([] { return (activity::current() != activity::Kind::update); }, 15000));
        EXPECT_EQ(update_state(), 5) << "the update did not go on unharmed";
        EXPECT_EQ(init_dll(), 0);
        EXPECT_EQ(update_state(), 0);
        EXPECT_EQ(error(), 0);
        EXPECT_FALSE(g_port->is_open());
    }

    // The exercise.
    ASSERT_EQ(open_comx(com), 0);
    ASSERT_EQ(start_test(), 0);
    peer.read_for(100);
    EXPECT_EQ(init_dll(), -1);
    EXPECT_TRUE(g_port->is_open());
    EXPECT_EQ(g_test_running.load(), 1);
    EXPECT_FALSE(peer.read_for(300).empty()) << "the exercise stopped sending";
    stop_test();
    ASSERT_TRUE(wait_until(idle, 3000));
    EXPECT_EQ(init_dll(), 0);
    EXPECT_FALSE(g_port->is_open());
}

}  // namespace
