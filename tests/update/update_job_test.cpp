#include "update/update_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "pty_peer.h"
#include "serial/com_port.h"
#include "update/image_check.h"

namespace {

// The phases' outcomes as the result words the host reads.
int result_of(update::Outcome outcome) { return update::result_word(outcome); }

using Clock = std::chrono::steady_clock;

// A ROM boot loader on the far end: echoes bytes as `echo` decides (index counts from 0
// over every byte received; -1 means no echo).
class EchoPeer {
public:
    using Rule = std::function<int(std::size_t index, unsigned char byte)>;
    EchoPeer(PtyPeer& peer, Rule rule) : peer_(peer), rule_(std::move(rule)), thread_([this] { serve(); }) {}
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
    }
    Bytes received() {
        while (busy_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            Bytes got = peer_.read_for(10);
            busy_ = true;
            for (unsigned char b : got) {
                int echo = rule_(received_.size(), b);
                received_.push_back(b);
                if (echo >= 0) peer_.write(Bytes{static_cast<unsigned char>(echo)});
            }
            busy_ = false;
        }
    }
    PtyPeer& peer_;
    Rule rule_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    Bytes received_;
    std::thread thread_;
};

class UpdateJobTest : public ::testing::Test {
protected:
    static constexpr int com = 9;
    PtyPeer peer{com};
    CComPort port;
    CUpdateJob job{port};
    std::vector<std::string> files;

    void SetUp() override {
        ASSERT_EQ(port.open(com), com);
        job.running.store(1);
    }
    void TearDown() override {
        port.release();
        for (const std::string& f : files) unlink(f.c_str());
    }
    std::string file(const std::string& text) {
        files.push_back(temp_file(text, "job"));
        return files.back();
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(UpdateJobTest, LoaderDownloadEchoesEveryByteThenZeroBytes) {
    Bytes loader = {0x10, 0x20, 0x30};
    int zeros_echoed = 0;
    EchoPeer rom(peer, [&](std::size_t, unsigned char b) {
        if (b == 0 && zeros_echoed >= 2) return -1;  // the loader echoes two zero bytes only
        if (b == 0) ++zeros_echoed;
        return static_cast<int>(b);
    });
    EXPECT_EQ(result_of(job.download_loader(loader)), 0);
    EXPECT_EQ(job.result.load(), 0);
    EXPECT_EQ(job.progress.load(), 100);
    EXPECT_EQ(job.byte_count, 3u);
    EXPECT_EQ(rom.received(), concat({bytes_of("A"), {0x10, 0x20, 0x30}, {0, 0, 0}}));
}

TEST_F(UpdateJobTest, LoaderDownloadFailures) {
    Bytes loader = {0x10, 0x20, 0x30};
    struct Case {
        const char* name;
        EchoPeer::Rule rule;
        int result;
        int progress;
        Bytes wire;
    } cases[] = {
        {"no echo of A", [](std::size_t i, unsigned char b) { return i == 0 ? -1 : b; }, -4, 0, bytes_of("A")},
        {"wrong echo of the second byte", [](std::size_t i, unsigned char b) { return i == 2 ? 0x55 : b; }, -5, 66,
         concat({bytes_of("A"), {0x10, 0x20}})},
        {"no echo of the last byte", [](std::size_t i, unsigned char b) { return i == 3 ? -1 : b; }, 0, 100,
         concat({bytes_of("A"), {0x10, 0x20, 0x30}, Bytes(10, 0)})},
    };
    for (const Case& c : cases) {
        EchoPeer rom(peer, c.rule);
        EXPECT_EQ(result_of(job.download_loader(loader)), c.result) << c.name;
        EXPECT_EQ(job.result.load(), c.result) << c.name;
        EXPECT_EQ(job.progress.load(), c.progress) << c.name;
        EXPECT_EQ(hex_of(rom.received()), hex_of(c.wire)) << c.name;
        job.progress.store(0);
    }
}

// Both images are read and checked before anything goes out: an image that would fail
// ends the update in state -1 with result -1, and the line carries nothing.
TEST_F(UpdateJobTest, ImagesThatWouldFailAreRefusedBeforeAnythingIsSent) {
    const std::string loader = file(ascii_hex(boot_table({{0x8000, pattern(8, 1)}})));
    const Bytes table = boot_table({{0x3F8000, pattern(400, 2)}});
    const std::string firmware = file(ascii_hex(table));
    Bytes cut_in_block(table.begin(), table.end() - 162);  // 120 of the block's 200 words
    Bytes cut_in_header(table.begin(), table.begin() + 25);
    struct Case {
        const char* name;
        std::string loader, firmware;
    } cases[] = {
        {"a missing loader", "/nonexistent/loader.hex", firmware},
        {"a missing firmware image", loader, "/nonexistent/firmware.hex"},
        {"a loader without ETX", file("\x02" "10 20\r\n30"), firmware},
        {"a firmware image without ETX", loader, file(ascii_hex(table).substr(0, 200))},
        {"a loader with LF-only lines", file(ascii_hex(pattern(40, 3), 16, "\n")), firmware},
        {"a loader with no data byte", file("\x02\r\n\x03"), firmware},
        {"a firmware image with LF-only lines", loader, file(ascii_hex(table, 16, "\n"))},
        {"a lower-case firmware image", loader, file("\x02" "aa 08 0b\r\n\x03")},
        {"a firmware table cut inside a block", loader, file(ascii_hex(cut_in_block))},
        {"a firmware table cut inside a header", loader, file(ascii_hex(cut_in_header))},
    };
    for (const Case& c : cases) {
        EchoPeer rom(peer, [](std::size_t, unsigned char b) { return static_cast<int>(b); });
        job.running.store(1);
        job.set_paths(c.loader.c_str(), c.firmware.c_str());
        job.run();
        EXPECT_EQ(job.state.load(), -1) << c.name;
        EXPECT_EQ(job.result.load(), -1) << c.name;
        EXPECT_EQ(hex_of(rom.received()), "") << c.name;
    }
}

TEST_F(UpdateJobTest, TheRefusalsGiveTheReasonAUserCanAct) {
    const Bytes table = boot_table({{0x3F8000, pattern(400, 2)}});
    Bytes cut(table.begin(), table.end() - 162);
    image::ImageCheck checked = image::check_image(file(ascii_hex(cut)).c_str(), image::ImageRole::firmware);
    EXPECT_EQ(checked.problem, "the block at 0x3F8000 holds 120 of its 200 words: the file is cut short");
    checked = image::check_image(file(ascii_hex(table, 16, "\n")).c_str(), image::ImageRole::firmware);
    EXPECT_NE(checked.problem.find("fewer than the 22 of a boot table's preamble"), std::string::npos) << checked.problem;
    EXPECT_NE(checked.problem.find("must end in CR"), std::string::npos) << checked.problem;
}

// Reading watches the stop: a stop while a huge file is read ends the update at once.
TEST_F(UpdateJobTest, AStopWhileTheImagesAreReadEndsTheUpdate) {
    std::string huge = file("");
    ASSERT_EQ(truncate(huge.c_str(), off_t{4} << 30), 0);  // 4 GiB of NUL bytes, holding no disk
    EchoPeer rom(peer, [](std::size_t, unsigned char b) { return static_cast<int>(b); });
    job.set_paths(huge.c_str(), huge.c_str());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        job.running.store(0);
    });
    auto started = Clock::now();
    job.run();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stopper.join();
    EXPECT_EQ(job.state.load(), -1);
    EXPECT_EQ(job.result.load(), -7);
    EXPECT_LT(seconds, 2.0) << "the stop came after 0.05 s";  // reading all of it takes far longer
    EXPECT_EQ(hex_of(rom.received()), "");
}

TEST_F(UpdateJobTest, ThePortClosedBeforeAPhase) {
    port.close();
    EXPECT_EQ(result_of(job.download_loader(Bytes{1})), -2);
    EXPECT_EQ(result_of(job.program_firmware(boot_table({}))), -2);
}

TEST_F(UpdateJobTest, StopDuringTheLoaderSendsNoFurtherByte) {
    Bytes loader(200, 0x5A);
    EchoPeer rom(peer, [&](std::size_t i, unsigned char b) {
        if (i == 50) job.running.store(0);  // the stop comes while byte 50 is in flight
        return static_cast<int>(b);
    });
    EXPECT_EQ(result_of(job.download_loader(loader)), 0);
    Bytes wire = rom.received();
    EXPECT_EQ(wire.size(), 51u);  // "A" and 50 data bytes; the check follows the exchange
}

// The firmware side: a loader that answers every command.
struct LoaderAnswers {
    int refuse_frame = 0;  // 1-based SD frame to refuse
    int bad_address = 0;   // 1-based SA to answer with another address
    int fail_wd = 0;       // 1-based WD to answer "ER"
    int frames = 0, wds = 0, addresses = 0;
    std::string operator()(const std::string& command) {
        if (command.rfind("SA", 0) == 0) return ++addresses == bad_address ? "SA1\r\n>" : command;
        if (command.rfind("SD", 0) == 0) return ++frames == refuse_frame ? "ER\r\n>" : "OK\r\n>";
        if (command == "WD\r") return ++wds == fail_wd ? "ER\r\n>" : "OK\r\n>";
        return "";
    }
};

std::vector<std::string> command_heads(const std::vector<std::string>& commands) {
    std::vector<std::string> heads;
    for (const std::string& c : commands) {
        if (c.rfind("SD", 0) == 0) heads.push_back("SD" + std::to_string(static_cast<unsigned char>(c[2])));
        else heads.push_back(c.substr(0, c.size() - 1));
    }
    return heads;
}

TEST_F(UpdateJobTest, BootTableBlocksBecomeAddressFramesAndWrites) {
    struct Case {
        const char* name;
        std::vector<unsigned char> table;
        std::vector<std::string> commands;
    } cases[] = {
        {"16 words at 0x3F8000", boot_table({{0x3F8000, pattern(32, 1)}}), {"SA4161536", "SD32", "WD"}},
        {"64 words", boot_table({{0x3F4000, pattern(128, 2)}}), {"SA4145152", "SD128", "WD"}},
        {"65 words", boot_table({{0x3F4000, pattern(130, 3)}}), {"SA4145152", "SD128", "WD", "SD2", "WD"}},
        {"two blocks of one word", boot_table({{0x100, pattern(2, 4)}, {0x200, pattern(2, 5)}}),
         {"SA256", "SD2", "WD", "SA512", "SD2", "WD"}},
        {"preamble only", Bytes(22, 0), {}},
        {"no block", boot_table({}), {}},
    };
    for (const Case& c : cases) {
        LoaderAnswers answers;
        ScriptedController loader(peer, std::ref(answers));
        EXPECT_EQ(result_of(job.program_firmware(c.table)), 0) << c.name;
        EXPECT_EQ(job.progress.load(), 100) << c.name;
        EXPECT_EQ(command_heads(loader.commands()), c.commands) << c.name;
    }
}

TEST_F(UpdateJobTest, FramesCarryTheBlockDataInOrder) {
    Bytes data = pattern(130, 9);
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(result_of(job.program_firmware(boot_table({{0x3F4000, data}}))), 0);
    std::vector<std::string> commands = loader.commands();
    ASSERT_EQ(commands.size(), 5u);
    std::string carried = commands[1].substr(3, 128) + commands[3].substr(3, 2);
    EXPECT_EQ(carried, std::string(data.begin(), data.end()));
}

TEST_F(UpdateJobTest, RefusedFrameAndFailedWrite) {
    Bytes table = boot_table({{0x3F4000, pattern(300, 1)}, {0x3F6000, pattern(4, 2)}});
    struct Case {
        int refuse_frame, fail_wd, bad_address;
        std::vector<std::string> commands;
        int running;
    } cases[] = {
        {2, 0, 0, {"SA4145152", "SD128", "WD", "SD128", "WD"}, 0},  // WD still follows the refused frame
        {0, 1, 0, {"SA4145152", "SD128", "WD"}, 1},
        // the loader did not take the address: none of the block's data goes out
        {0, 0, 1, {"SA4145152"}, 1},
        {0, 0, 2, {"SA4145152", "SD128", "WD", "SD128", "WD", "SD44", "WD", "SA4153344"}, 1},
    };
    for (const Case& c : cases) {
        job.running.store(1);
        LoaderAnswers answers;
        answers.refuse_frame = c.refuse_frame;
        answers.fail_wd = c.fail_wd;
        answers.bad_address = c.bad_address;
        ScriptedController loader(peer, std::ref(answers));
        EXPECT_EQ(result_of(job.program_firmware(table)), -6);
        EXPECT_EQ(job.result.load(), -6);
        EXPECT_EQ(job.running.load(), c.running);
        EXPECT_EQ(command_heads(loader.commands()), c.commands);
    }
}

TEST_F(UpdateJobTest, NothingAfterTheTerminatingWordCountIsSent) {
    Bytes table = boot_table({{0x3F4000, pattern(4, 1)}});
    table.insert(table.end(), {0x55, 0x66, 0x77});  // stray bytes after the table's end
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(result_of(job.program_firmware(table)), 0);
    EXPECT_EQ(job.progress.load(), 100);
    EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD4", "WD"}));
}

TEST_F(UpdateJobTest, ATableWithoutItsZeroWordCountEndingAtABlockRuns) {
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(result_of(job.program_firmware(boot_table({{0x3F4000, pattern(4, 1)}}, 0x3F7FF6, false))), 0);
    EXPECT_EQ(job.progress.load(), 100);
    EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD4", "WD"}));
}

TEST_F(UpdateJobTest, StopInTheMiddleOfABlockDropsTheGatheredBytes) {
    LoaderAnswers answers;
    ScriptedController loader(peer, [&](const std::string& command) {
        if (command == "WD\r" && answers.wds == 0) job.running.store(0);
        return answers(command);
    });
    EXPECT_EQ(result_of(job.program_firmware(boot_table({{0x3F4000, pattern(300, 1)}}))), 0);
    EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD128", "WD"}));
}

TEST_F(UpdateJobTest, RunOnAClosedPortEndsInStateOne) {
    port.close();
    job.set_paths("/nonexistent/a", "/nonexistent/b");
    job.run();
    EXPECT_EQ(job.state.load(), 1);
    EXPECT_EQ(job.result.load(), -2);
    EXPECT_EQ(job.running.load(), 0);
}

}  // namespace
