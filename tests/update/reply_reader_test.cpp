// Replies read the full way and to their end, against the simulated loader's reply shapes in
// virtual time: the same wire, the same verdicts, the same flash; only the waits differ.
#include "update/reply_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image_builder.h"
#include "pty_peer.h"
#include "simulated_line.h"
#include "update/update_job.h"

namespace {

using update::ReplyWait;

const Bytes loader = boot_table({{0x8000, pattern(8, 1)}});
const Bytes firmware_data = pattern(2048, 7);  // 16 chunks of 128 bytes
const Bytes firmware = boot_table({{0x3F4000, firmware_data}, {0x3F6000, pattern(4, 3)}});

struct UpdateRun {
    int state;
    int result;
    std::vector<unsigned char> wire;
    std::vector<std::string> commands;
    bool flash_right;
    std::int64_t took_ms;
};

UpdateRun update_with(const FaultPlan& plan, ReplyWait wait, const std::string& loader_file,
                      const std::string& firmware_file) {
    SimulatedLine sim(plan);
    CUpdateJob job(sim.line(), sim.clock());
    job.running.store(1);
    job.reply_wait = wait;
    job.set_paths(loader_file.c_str(), firmware_file.c_str());
    job.run();
    bool flash_right = true;
    for (std::size_t i = 0; i < firmware_data.size(); i += 2) {
        int word = firmware_data[i] | (firmware_data[i + 1] << 8);
        flash_right = flash_right && sim.flash().read(0x3F4000 + static_cast<std::uint32_t>(i / 2)) == word;
    }
    return {job.state.load(), job.result.load(), sim.wire(), sim.commands(), flash_right, sim.now()};
}

FaultPlan shape(bool short_replies, long late_last_ms = 0, long split_at = 0, long split_ms = 0,
                long unsolicited_ms = 0, long delay_ms = 0) {
    FaultPlan p;
    p.short_replies = short_replies;
    p.late_last_ms = late_last_ms;
    p.split_at = split_at;
    p.split_ms = split_ms;
    p.unsolicited_ms = unsolicited_ms;
    p.reply_delay_ms = delay_ms;
    return p;
}

TEST(ReplyWaits, EveryReplyShapeGivesTheSameUpdateInBothModes) {
    const std::string loader_file = temp_file(ascii_hex(loader), "rw_loader");
    const std::string firmware_file = temp_file(ascii_hex(firmware), "rw_firmware");
    struct Case {
        const char* name;
        FaultPlan plan;
        bool much_sooner;  // replies shorter than the count asked for: `end` saves most waits
        int state = 5;     // how the update ends, the same in both modes
    } cases[] = {
        {"the full prompt", shape(false), false},
        {"OK\\r", shape(true), true},
        {"OK\\r, adapter latency 16 ms", shape(true, 0, 0, 0, 0, 16), true},
        // later than the quiet gap: the first reply of each kind (read the full way) showed
        // the loader's replies hold it, so it is waited for
        {"OK\\r, its CR 100 ms late", shape(true, 100), true},
        {"the full prompt, its last byte 100 ms late", shape(false, 100), false},
        {"OK\\r in two adapter packets 16 ms apart", shape(true, 0, 2, 16), true},
        // a judged character late: the reply is never judged on fewer bytes
        {"O, then K\\r 200 ms later", shape(true, 0, 1, 200), false},
        {"OK\\r and an unsolicited > 100 ms later", shape(true, 0, 0, 0, 100), true},
        // the stray byte comes after the next command's purge and spoils its reply, either way
        {"the full prompt and an unsolicited > 40 ms later", shape(false, 0, 0, 0, 40), false, -3},
    };
    for (const Case& c : cases) {
        UpdateRun full = update_with(c.plan, ReplyWait::full, loader_file, firmware_file);
        UpdateRun end = update_with(c.plan, ReplyWait::end, loader_file, firmware_file);
        EXPECT_EQ(full.state, c.state) << c.name;
        EXPECT_EQ(end.state, full.state) << c.name;
        EXPECT_EQ(end.result, full.result) << c.name;
        EXPECT_EQ(full.flash_right, c.state == 5) << c.name;
        EXPECT_EQ(end.flash_right, full.flash_right) << c.name;
        EXPECT_EQ(end.commands, full.commands) << c.name;
        EXPECT_EQ(hex_of(end.wire), hex_of(full.wire)) << c.name;
        EXPECT_LE(end.took_ms, full.took_ms) << c.name;
        if (c.much_sooner) {
            EXPECT_LT(end.took_ms * 2, full.took_ms) << c.name << ": " << end.took_ms;
        }
    }
    unlink(loader_file.c_str());
    unlink(firmware_file.c_str());
}

// A loader that answers "OK\r": each short reply costs one quiet gap once the first of its kind
// showed its shape; the full way costs the read's time-out.
TEST(ReplyWaits, AShortReplyEndsOneGapAfterItsLastByte) {
    SimulatedLine sim(shape(true));
    sim.start_loader();
    CUpdateJob job(sim.line(), sim.clock());
    job.running.store(1);
    job.begin_replies(ReplyWait::end);
    const unsigned char data[2] = {1, 2};
    ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
    EXPECT_EQ(sim.now(), 550);  // the first, the full way
    ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
    EXPECT_EQ(sim.now(), 550 + update::quiet_gap_ms);
    // A refusal is shorter than this loader's "OK\r" and so waits for the time-out.
    sim.rewrite([](const std::string&, std::vector<std::uint8_t>& reply) { reply = bytes_of("E"); });
    EXPECT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::refused);
    EXPECT_EQ(sim.now(), 550 + update::quiet_gap_ms + 550);
}

TEST(ReplyWaits, BytesAfterTheDataFramesReplyAreDroppedBeforeWriteDataOnlyInEnd) {
    for (ReplyWait wait : {ReplyWait::full, ReplyWait::end}) {
        SimulatedLine sim(shape(true));
        sim.start_loader();
        CUpdateJob job(sim.line(), sim.clock());
        job.running.store(1);
        job.begin_replies(wait);
        // A stray tail of the data frame's reply, there when "WD" goes out.
        sim.rewrite([](const std::string& command, std::vector<std::uint8_t>& reply) {
            if (command.rfind("SD", 0) == 0) reply = bytes_of("OK\r1234567");
        });
        const unsigned char data[2] = {1, 2};
        ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
        sim.rewrite(nullptr);
        EXPECT_EQ(job.write_data(), wait == ReplyWait::end ? update::Exchange::accepted : update::Exchange::refused);
    }
}

TEST(ReplyWaits, TheEnvironmentChoosesAndFullIsTheDefault) {
    struct Case {
        const char* value;  // nullptr: unset
        ReplyWait wait;
    } cases[] = {{nullptr, ReplyWait::full}, {"full", ReplyWait::full}, {"end", ReplyWait::end},
                 {"END", ReplyWait::full},   {"", ReplyWait::full},     {"endless", ReplyWait::full}};
    for (const Case& c : cases) {
        if (c.value) {
            setenv("OSTRANA_REPLY_WAIT", c.value, 1);
        } else {
            unsetenv("OSTRANA_REPLY_WAIT");
        }
        EXPECT_EQ(update::reply_wait_from_environment(), c.wait) << (c.value ? c.value : "(unset)");
    }
    unsetenv("OSTRANA_REPLY_WAIT");
}

}  // namespace
