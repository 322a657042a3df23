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

#include "pty_peer.h"
#include "serial/com_port.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string write_image(const std::vector<unsigned char>& data, int per_line = 16) {
    std::string text = "\x02";
    for (std::size_t i = 0; i < data.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        text += pair;
        text += ((i + 1) % per_line == 0 || i + 1 == data.size()) ? "\r\n" : " ";
    }
    text += "\x03";
    char pattern[] = "/tmp/ostrana-job-XXXXXX";
    int fd = mkstemp(pattern);
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    return pattern;
}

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
    std::string image(const std::vector<unsigned char>& data, int per_line = 16) {
        files.push_back(write_image(data, per_line));
        return files.back();
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(UpdateJobTest, LoaderDownloadEchoesEveryByteThenZeroBytes) {
    std::string loader = image({0x10, 0x20, 0x30});
    int zeros_echoed = 0;
    EchoPeer rom(peer, [&](std::size_t, unsigned char b) {
        if (b == 0 && zeros_echoed >= 2) return -1;  // the loader echoes two zero bytes only
        if (b == 0) ++zeros_echoed;
        return static_cast<int>(b);
    });
    EXPECT_EQ(job.download_loader(loader.c_str()), 0);
    EXPECT_EQ(job.result.load(), 0);
    EXPECT_EQ(job.progress.load(), 100);
    EXPECT_EQ(job.byte_count, 3u);
    EXPECT_EQ(rom.received(), concat({bytes_of("A"), {0x10, 0x20, 0x30}, {0, 0, 0}}));
}

TEST_F(UpdateJobTest, LoaderDownloadFailures) {
    std::string loader = image({0x10, 0x20, 0x30});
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
        EXPECT_EQ(job.download_loader(loader.c_str()), c.result) << c.name;
        EXPECT_EQ(job.result.load(), c.result) << c.name;
        EXPECT_EQ(job.progress.load(), c.progress) << c.name;
        EXPECT_EQ(hex_of(rom.received()), hex_of(c.wire)) << c.name;
        job.progress.store(0);
    }
}

TEST_F(UpdateJobTest, LoaderImagesThatAreRefusedSendNothing) {
    EchoPeer rom(peer, [](std::size_t, unsigned char b) { return b; });
    EXPECT_EQ(job.download_loader("/nonexistent/loader.hex"), -1);
    files.push_back("/tmp/ostrana-job-cut.hex");
    FILE* f = std::fopen(files.back().c_str(), "wb");
    std::fputs("\x02" "10 20\r\n30", f);  // no ETX
    std::fclose(f);
    EXPECT_EQ(job.download_loader(files.back().c_str()), -1);
    EXPECT_EQ(job.result.load(), -1);
    port.close();
    EXPECT_EQ(job.download_loader(image({1}).c_str()), -2);
    EXPECT_TRUE(rom.received().empty());
}

TEST_F(UpdateJobTest, LoaderImageWithoutDataStillRunsTheZeroRun) {
    files.push_back("/tmp/ostrana-job-empty.hex");
    FILE* f = std::fopen(files.back().c_str(), "wb");
    std::fputs("\x02\r\n\x03", f);
    std::fclose(f);
    EchoPeer rom(peer, [](std::size_t, unsigned char b) { return b; });
    EXPECT_EQ(job.download_loader(files.back().c_str()), 0);
    EXPECT_EQ(rom.received(), concat({bytes_of("A"), Bytes(10, 0)}));
}

TEST_F(UpdateJobTest, StopDuringTheLoaderSendsNoFurtherByte) {
    std::vector<unsigned char> data(200, 0x5A);
    std::string loader = image(data);
    EchoPeer rom(peer, [&](std::size_t i, unsigned char b) {
        if (i == 50) job.running.store(0);  // the stop comes while byte 50 is in flight
        return static_cast<int>(b);
    });
    EXPECT_EQ(job.download_loader(loader.c_str()), 0);
    Bytes wire = rom.received();
    EXPECT_EQ(wire.size(), 51u);  // "A" and 50 data bytes; the check follows the exchange
}

// The firmware side: a loader that answers every command.
struct LoaderAnswers {
    int refuse_frame = 0;  // 1-based SD frame to refuse
    int fail_wd = 0;       // 1-based WD to answer "ER"
    int frames = 0, wds = 0;
    std::string operator()(const std::string& command) {
        if (command.rfind("SA", 0) == 0) return command;
        if (command.rfind("SD", 0) == 0) return ++frames == refuse_frame ? "ER\r\n>" : "OK\r\n>";
        if (command == "WD\r") return ++wds == fail_wd ? "ER\r\n>" : "OK\r\n>";
        return "";
    }
};

std::vector<unsigned char> boot_table(const std::vector<std::pair<std::uint32_t, std::vector<unsigned char>>>& blocks,
                                      bool terminate = true) {
    std::vector<unsigned char> t = {0xAA, 0x08};
    t.resize(22, 0);
    for (const auto& [address, data] : blocks) {
        std::size_t words = data.size() / 2;
        t.push_back(words & 0xFF);
        t.push_back(words >> 8);
        t.push_back((address >> 16) & 0xFF);
        t.push_back((address >> 24) & 0xFF);
        t.push_back(address & 0xFF);
        t.push_back((address >> 8) & 0xFF);
        t.insert(t.end(), data.begin(), data.end());
    }
    if (terminate) {
        t.push_back(0);
        t.push_back(0);
    }
    return t;
}

std::vector<unsigned char> pattern(std::size_t n, unsigned char seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
    return v;
}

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
        {"preamble only", std::vector<unsigned char>(22, 0), {}},
    };
    for (const Case& c : cases) {
        LoaderAnswers answers;
        ScriptedController loader(peer, std::ref(answers));
        std::string firmware = image(c.table, 5);  // headers run across lines
        EXPECT_EQ(job.program_firmware(firmware.c_str()), 0) << c.name;
        EXPECT_EQ(job.progress.load(), 100) << c.name;
        EXPECT_EQ(command_heads(loader.commands()), c.commands) << c.name;
    }
}

TEST_F(UpdateJobTest, FramesCarryTheBlockDataInOrder) {
    std::vector<unsigned char> data = pattern(130, 9);
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(job.program_firmware(image(boot_table({{0x3F4000, data}})).c_str()), 0);
    std::vector<std::string> commands = loader.commands();
    ASSERT_EQ(commands.size(), 5u);
    std::string carried = commands[1].substr(3, 128) + commands[3].substr(3, 2);
    EXPECT_EQ(carried, std::string(data.begin(), data.end()));
}

TEST_F(UpdateJobTest, RefusedFrameAndFailedWrite) {
    std::vector<unsigned char> table = boot_table({{0x3F4000, pattern(300, 1)}, {0x3F6000, pattern(4, 2)}});
    struct Case {
        int refuse_frame, fail_wd;
        std::vector<std::string> commands;
        int running;
    } cases[] = {
        {2, 0, {"SA4145152", "SD128", "WD", "SD128", "WD"}, 0},  // WD still follows the refused frame
        {0, 1, {"SA4145152", "SD128", "WD"}, 1},
    };
    for (const Case& c : cases) {
        job.running.store(1);
        LoaderAnswers answers;
        answers.refuse_frame = c.refuse_frame;
        answers.fail_wd = c.fail_wd;
        ScriptedController loader(peer, std::ref(answers));
        EXPECT_EQ(job.program_firmware(image(table).c_str()), -6);
        EXPECT_EQ(job.result.load(), -6);
        EXPECT_EQ(job.running.load(), c.running);
        EXPECT_EQ(command_heads(loader.commands()), c.commands);
    }
}

TEST_F(UpdateJobTest, NothingAfterTheTerminatingWordCountIsSent) {
    std::vector<unsigned char> table = boot_table({{0x3F4000, pattern(4, 1)}});
    table.insert(table.end(), {0x55, 0x66, 0x77});  // stray bytes after the table's end
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(job.program_firmware(image(table).c_str()), 0);
    EXPECT_EQ(job.progress.load(), 100);
    EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD4", "WD"}));
}

TEST_F(UpdateJobTest, ATableCutOffInsideABlockIsNoSuccess) {
    std::vector<unsigned char> cut = boot_table({{0x3F4000, pattern(300, 1)}}, false);
    cut.resize(cut.size() - 100);  // the block's last 100 bytes are missing
    {
        LoaderAnswers answers;
        ScriptedController loader(peer, std::ref(answers));
        EXPECT_EQ(job.program_firmware(image(cut).c_str()), -1);
        EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD128", "WD"}));
    }
    // Without its zero word count but ending where a header would begin, nothing is lost.
    LoaderAnswers answers;
    ScriptedController loader(peer, std::ref(answers));
    EXPECT_EQ(job.program_firmware(image(boot_table({{0x3F4000, pattern(4, 1)}}, false)).c_str()), 0);
    EXPECT_EQ(command_heads(loader.commands()), (std::vector<std::string>{"SA4145152", "SD4", "WD"}));
}

TEST_F(UpdateJobTest, StopInTheMiddleOfABlockDropsTheGatheredBytes) {
    LoaderAnswers answers;
    ScriptedController loader(peer, [&](const std::string& command) {
        if (command == "WD\r" && answers.wds == 0) job.running.store(0);
        return answers(command);
    });
    EXPECT_EQ(job.program_firmware(image(boot_table({{0x3F4000, pattern(300, 1)}})).c_str()), 0);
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
