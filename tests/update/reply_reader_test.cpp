// The two reply waits against the simulated loader in virtual time, each update judged on the
// simulator's flash: consistent reply shapes give the same update either way; a late, stray,
// doubled or missing byte never lets `end` pass an update whose flash differs from the image.
#include "update/reply_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image_builder.h"
#include "pty_peer.h"
#include "simulated_line.h"
#include "update/update_job.h"

namespace {

using update::EarlyEraseEnd;
using update::ReplyWait;

const Bytes loader = boot_table({{0x8000, pattern(8, 1)}});
const Bytes firmware_data = pattern(2048, 7);  // 16 chunks of 128 bytes, in sector B
const Bytes second_block = pattern(4, 3);      // one chunk, in sector A
const Bytes firmware = boot_table({{0x3F4000, firmware_data}, {0x3F6000, second_block}});

// The flash holds the image and nothing older: every sector erased, every data word in place.
bool flash_whole(const FlashModel& flash) {
    for (char sector : std::string("ABCDEGHIJ")) {
        if (!flash.is_erased(sector)) return false;
    }
    auto holds = [&](std::uint32_t at, const Bytes& data) {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            if (flash.read(at + static_cast<std::uint32_t>(i / 2)) != (data[i] | (data[i + 1] << 8))) return false;
        }
        return true;
    };
    return holds(0x3F4000, firmware_data) && holds(0x3F6000, second_block);
}

// Something the loader does beside its replies, after the n-th reply to a command whose decoded
// name begins with `command` ("EFE", "SA", "SD", "WD"): bytes sent `delay_ms` after that reply
// came, or the reply itself held back that long.
struct Twist {
    enum What { stray, late } what;
    std::string command;
    int nth;
    long delay_ms;
    std::string bytes;  // stray: what is sent
};

void install(SimulatedLine& sim, const std::vector<Twist>& twists) {
    struct State {
        std::vector<int> seen;
        std::vector<Bytes> held;
        int holding = -1;
    };
    auto state = std::make_shared<State>();
    state->seen.assign(twists.size(), 0);
    state->held.assign(twists.size(), {});
    auto matches = [twists, state](const std::string& command, std::size_t i) {
        return command.rfind(twists[i].command, 0) == 0 && state->seen[i] == twists[i].nth;
    };
    sim.rewrite([twists, state, matches](const std::string& command, std::vector<std::uint8_t>& reply) {
        for (std::size_t i = 0; i < twists.size(); ++i) {
            if (command.rfind(twists[i].command, 0) == 0) ++state->seen[i];
            if (twists[i].what == Twist::late && matches(command, i)) {
                state->held[i] = reply;
                reply.clear();
            }
        }
    });
    sim.on_reply([&sim, twists, state, matches](const std::string& command, std::int64_t due_ms) {
        for (std::size_t i = 0; i < twists.size(); ++i) {
            if (!matches(command, i)) continue;
            if (twists[i].what == Twist::stray) sim.arrive(due_ms + twists[i].delay_ms, bytes_of(twists[i].bytes));
            if (twists[i].what == Twist::late) sim.arrive(due_ms + twists[i].delay_ms, state->held[i]);
            state->seen[i] = -1;  // once
        }
    });
}

struct UpdateRun {
    int state;
    int result;
    int progress;
    bool whole;
    std::vector<unsigned char> wire;
    std::vector<std::string> commands;
    std::int64_t took_ms;
};

class ReplyWaits : public ::testing::Test {
protected:
    void SetUp() override {
        loader_file = temp_file(ascii_hex(loader), "rw_loader");
        firmware_file = temp_file(ascii_hex(firmware), "rw_firmware");
    }
    void TearDown() override {
        unlink(loader_file.c_str());
        unlink(firmware_file.c_str());
    }

    UpdateRun update_with(const FaultPlan& plan, ReplyWait wait, const std::vector<Twist>& twists = {}) {
        return update_with(plan, wait, update::default_early_erase_end(wait), twists);
    }
    UpdateRun update_with(const FaultPlan& plan, ReplyWait wait, EarlyEraseEnd early,
                          const std::vector<Twist>& twists = {}) {
        SimulatedLine sim(plan);
        install(sim, twists);
        CUpdateJob job(sim.line(), sim.clock());
        job.running.store(1);
        job.settings = {wait, early};
        job.set_paths(loader_file.c_str(), firmware_file.c_str());
        job.run();
        return {job.state.load(), job.result.load(), job.progress.load(), flash_whole(sim.flash()), sim.wire(),
                sim.commands(),   sim.now()};
    }

    std::string loader_file, firmware_file;
};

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

const FaultPlan ok_cr = shape(true);  // "OK\r" to everything

TEST_F(ReplyWaits, ConsistentReplyShapesGiveTheSameUpdateInBothWaits) {
    struct Case {
        const char* name;
        FaultPlan plan;
        std::vector<Twist> twists;
        bool much_sooner;  // replies shorter than the count asked for: `end` saves most waits
    };
    FaultPlan erase_at_read_end = shape(true, 0, 2, 5);
    erase_at_read_end.erase_ms = 528;  // "OK" as a read of three bytes ends (530 ms)
    const Case cases[] = {
        {"the full prompt", shape(false), {}, false},
        {"OK\\r", ok_cr, {}, true},
        {"OK\\r, adapter latency 1 ms", shape(true, 0, 0, 0, 0, 1), {}, true},
        {"OK\\r, adapter latency 4 ms", shape(true, 0, 0, 0, 0, 4), {}, true},
        {"OK\\r, adapter latency 16 ms", shape(true, 0, 0, 0, 0, 16), {}, true},
        // the first reply of each kind, read the full way, shows that the loader's replies
        // hold the late byte, so it is waited for
        {"OK\\r, its CR 100 ms late", shape(true, 100), {}, true},
        {"the full prompt, its last byte 100 ms late", shape(false, 100), {}, false},
        {"OK\\r in two adapter packets 16 ms apart", shape(true, 0, 2, 16), {}, true},
        {"O, then K\\r 200 ms later", shape(true, 0, 1, 200), {}, false},
        // a reply that comes as a read ends is read on into the next
        {"an erase's OK at the end of a read, its CR 5 ms later", erase_at_read_end, {}, false},
        // a prompt that follows every reply is part of the loader's shape of a reply
        {"OK\\r and a > 100 ms later, every time", shape(true, 0, 0, 0, 100), {}, true},
    };
    for (const Case& c : cases) {
        UpdateRun full = update_with(c.plan, ReplyWait::full, c.twists);
        UpdateRun end = update_with(c.plan, ReplyWait::end, c.twists);
        EXPECT_EQ(full.state, 5) << c.name;
        EXPECT_EQ(full.result, 1) << c.name;
        EXPECT_TRUE(full.whole) << c.name;
        EXPECT_EQ(end.state, full.state) << c.name;
        EXPECT_EQ(end.result, full.result) << c.name;
        EXPECT_EQ(end.whole, full.whole) << c.name;
        EXPECT_EQ(end.commands, full.commands) << c.name;
        EXPECT_EQ(hex_of(end.wire), hex_of(full.wire)) << c.name;
        if (c.much_sooner) {
            EXPECT_LT(end.took_ms * 2, full.took_ms) << c.name << ": " << end.took_ms;
        }
    }
}

// Loaders whose set-address answer is no repeat, the same every time: consistent, so both pass.
TEST_F(ReplyWaits, ALoaderThatAnswersEverySetAddressAlikePasses) {
    for (const char* answer : {"OK\r", ""}) {
        for (ReplyWait wait : {ReplyWait::full, ReplyWait::end}) {
            SimulatedLine sim(ok_cr);
            sim.rewrite([answer](const std::string& command, std::vector<std::uint8_t>& reply) {
                if (command.rfind("SA", 0) == 0) reply = bytes_of(answer);
            });
            CUpdateJob job(sim.line(), sim.clock());
            job.running.store(1);
            job.settings = {wait, update::default_early_erase_end(wait)};
            job.set_paths(loader_file.c_str(), firmware_file.c_str());
            job.run();
            EXPECT_EQ(job.state.load(), 5) << '"' << answer << "\" " << (wait == ReplyWait::end ? "end" : "full");
            EXPECT_EQ(job.result.load(), 1);
            EXPECT_TRUE(flash_whole(sim.flash()));
        }
    }
}

// What the loader does wrong, and how each wait ends. `full` may pass only where its own rules
// lead there (a failed reply to the erase of G to J ends the erase as a success); `end` passes
// only on a whole flash, and never where `full` fails.
TEST_F(ReplyWaits, ALateOrStrayByteNeverPassesAWrongFlash) {
    FaultPlan slow_erase = ok_cr;
    slow_erase.erase_ms = 60;  // the reply to an erase comes after a late byte of the one before
    FaultPlan refuse_c = slow_erase;
    refuse_c.refuse_erase = "C";
    FaultPlan bad_wd_1 = ok_cr;
    bad_wd_1.bad_wd = {1};
    FaultPlan refuse_sd_1 = ok_cr;
    refuse_sd_1.refuse_frame = {1};
    FaultPlan bad_last_wd = ok_cr;
    bad_last_wd.bad_wd = {17};
    FaultPlan cut_g = ok_cr;
    cut_g.cut_reply = {1 + 6};  // the identification, A to E, then G's reply cut to "O"
    FaultPlan prompt = shape(false);
    FaultPlan refuse_j = ok_cr;
    refuse_j.refuse_erase = "J";
    struct Case {
        const char* name;
        FaultPlan plan;
        std::vector<Twist> twists;
        int full_state, full_result;
        bool full_may_pass_unwhole;  // full's own rules let the update pass on such a flash
        int end_state, end_result;
    };
    const Case cases[] = {
        {"a > 40 ms after erase E's reply", ok_cr, {{Twist::stray, "EFE", 1, 40, ">"}}, 5, 1, false, -3, -8},
        {"a > 120 ms after erase E's reply", ok_cr, {{Twist::stray, "EFE", 1, 120, ">"}}, 5, 1, false, -4, -10},
        {"a > 200 ms after erase E's reply", ok_cr, {{Twist::stray, "EFE", 1, 200, ">"}}, 5, 1, false, -4, -10},
        // the stray spoils H's reply in both waits; full's rules end the erase there
        {"a > 40 ms after erase E's reply, the full prompt",
         prompt,
         {{Twist::stray, "EFE", 1, 40, ">"}},
         5,
         1,
         true,
         -3,
         -8},
        {"a second OK\\r 40 ms after frame 1's reply, its WD answered ER 60 ms late",
         bad_wd_1,
         {{Twist::stray, "SD", 1, 40, "OK\r"}, {Twist::late, "WD", 1, 60, ""}},
         -4,
         -6,
         false,
         -4,
         -6},
        {"a late OK\\r after SA 1's echo, then frame 1 refused",
         refuse_sd_1,
         {{Twist::stray, "SA", 1, 40, "OK\r"}},
         -4,
         -6,
         false,
         -4,
         -6},
        {"a late OK\\r after erase B's reply, then C refused",
         refuse_c,
         {{Twist::stray, "EFB", 1, 40, "OK\r"}},
         -3,
         0,
         false,
         -3,
         0},
        {"a CR 40 ms after frame 2's OK", ok_cr, {{Twist::stray, "SD", 2, 40, "\r"}}, 5, 1, false, -4, -9},
        {"a second OK\\r 40 ms after the last frame's reply, the last WD answered ER 100 ms late",
         bad_last_wd,
         {{Twist::stray, "SD", 17, 40, "OK\r"}, {Twist::late, "WD", 17, 100, ""}},
         -4,
         -6,
         false,
         -4,
         -9},
        {"a > 700 ms after erase E's reply (later than a full read)",
         ok_cr,
         {{Twist::stray, "EFE", 1, 700, ">"}},
         5,
         1,
         false,
         -4,
         -10},
        {"a > 40 ms after the last WD's reply", ok_cr, {{Twist::stray, "WD", 17, 40, ">"}}, 5, 1, false, -4, -9},
        {"G's reply cut to its first byte", cut_g, {}, 5, 1, true, -3, -8},
        // the doubled "OK" stands for J's reply; J's own refusal comes during the set address
        {"a second OK\\r 40 ms after erase I's reply, J refused 60 ms late",
         refuse_j,
         {{Twist::stray, "EFI", 1, 40, "OK\r"}, {Twist::late, "EFJ", 1, 60, ""}},
         5,
         1,
         true,
         -4,
         -10},
        {"frame 3's reply 700 ms late", ok_cr, {{Twist::late, "SD", 3, 700, ""}}, -4, -6, false, -4, -6},
    };
    for (const Case& c : cases) {
        UpdateRun full = update_with(c.plan, ReplyWait::full, c.twists);
        UpdateRun end = update_with(c.plan, ReplyWait::end, c.twists);
        EXPECT_EQ(full.state, c.full_state) << c.name;
        EXPECT_EQ(full.result, c.full_result) << c.name;
        EXPECT_EQ(end.state, c.end_state) << c.name;
        EXPECT_EQ(end.result, c.end_result) << c.name;
        const bool full_passed = full.state == 5 && full.result == 1;
        const bool end_passed = end.state == 5 && end.result == 1;
        if (full_passed && !c.full_may_pass_unwhole) {
            EXPECT_TRUE(full.whole) << c.name;
        }
        if (end_passed) {
            EXPECT_TRUE(end.whole) << c.name;
            EXPECT_TRUE(full_passed) << c.name << ": end passed where full failed";
        }
    }
}

// The same rule over many random faults of the kind: one or two strays, doubled or late replies
// anywhere in the update, with or without a refusal somewhere; `end` never passes a flash that is
// not whole.
TEST_F(ReplyWaits, RandomLateAndStrayBytesNeverPassAWrongFlashInEnd) {
    std::mt19937 rng(2027);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* commands[] = {"EFA", "EFB", "EFE", "EFG", "EFI", "EFJ", "SA", "SD", "WD"};
    const char* strays[] = {">", "OK\r", "\r", "ER\r", "O", "OK", "\n>"};
    int passed = 0;
    for (int round = 0; round < 300; ++round) {
        FaultPlan plan = shape(pick(2) == 0);
        plan.erase_ms = 10 + pick(100);
        switch (pick(4)) {
        case 0: plan.refuse_erase = std::string(1, "ABCDEGHIJ"[pick(9)]); break;
        case 1: plan.bad_wd = {1 + pick(17)}; break;
        case 2: plan.refuse_frame = {1 + pick(17)}; break;
        default: break;
        }
        std::vector<Twist> twists;
        for (int k = 0, n = 1 + pick(2); k < n; ++k) {
            const std::string command = commands[pick(9)];
            const int nth = command.size() == 2 ? 1 + pick(command == "SA" ? 2 : 17) : 1;
            if (pick(3) == 0) {
                twists.push_back({Twist::late, command, nth, 20 + pick(800), ""});
            } else {
                twists.push_back({Twist::stray, command, nth, pick(800), strays[pick(7)]});
            }
        }
        UpdateRun end = update_with(plan, ReplyWait::end, twists);
        if (end.state == 5 && end.result == 1) {
            ++passed;
            EXPECT_TRUE(end.whole) << "round " << round;
        }
    }
    EXPECT_GT(passed, 0) << "no round passed: the rounds show nothing of the rule";
}

// The first stray of the table, through the whole update: `full` erases all nine sectors,
// `end` fails in the erase and says so.
TEST_F(ReplyWaits, AStrayAfterAnEraseReplyFailsTheEraseInEnd) {
    UpdateRun end = update_with(ok_cr, ReplyWait::end, {{Twist::stray, "EFE", 1, 40, ">"}});
    EXPECT_EQ(end.state, -3);
    EXPECT_EQ(end.result, -8);  // H's reply began with the stray: ">OK"
    EXPECT_EQ(end.progress, 90);
    UpdateRun full = update_with(ok_cr, ReplyWait::full, {{Twist::stray, "EFE", 1, 40, ">"}});
    EXPECT_EQ(full.state, 5);
    EXPECT_TRUE(full.whole);
}

TEST_F(ReplyWaits, AFailedEraseOfGToJEndsAsTheSettingSays) {
    FaultPlan refuse_h = ok_cr;
    refuse_h.refuse_erase = "H";
    struct Case {
        ReplyWait wait;
        EarlyEraseEnd early;
        int state, result;
    } cases[] = {
        {ReplyWait::full, EarlyEraseEnd::pass, 5, 1},
        {ReplyWait::full, EarlyEraseEnd::fail, -3, -8},
        {ReplyWait::end, EarlyEraseEnd::pass, 5, 1},
        {ReplyWait::end, EarlyEraseEnd::fail, -3, -8},
    };
    for (const Case& c : cases) {
        UpdateRun run = update_with(refuse_h, c.wait, c.early);
        EXPECT_EQ(run.state, c.state);
        EXPECT_EQ(run.result, c.result);
        EXPECT_FALSE(run.whole);  // H to J never erased either way
        if (c.state == -3) {
            EXPECT_EQ(run.progress, 90);  // the sector whose reply failed: H
            EXPECT_EQ(run.commands.back(), "EFH refused");
        }
    }
    EXPECT_EQ(update::default_early_erase_end(ReplyWait::full), EarlyEraseEnd::pass);
    EXPECT_EQ(update::default_early_erase_end(ReplyWait::end), EarlyEraseEnd::fail);
}

// A short reply, once the first of its kind showed this loader's shape, ends at its last byte.
TEST_F(ReplyWaits, AShortReplyEndsAtItsLearnedLength) {
    SimulatedLine sim(ok_cr);
    sim.start_loader();
    CUpdateJob job(sim.line(), sim.clock());
    job.running.store(1);
    job.settings.reply_wait = ReplyWait::end;
    job.begin_replies();
    const unsigned char data[2] = {1, 2};
    ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
    // the first, the full way, and the quiet that shows it has no tail
    EXPECT_EQ(sim.now(), 550 + update::quiet_gap_ms);
    ASSERT_EQ(job.write_data(), update::Exchange::accepted);
    ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
    ASSERT_EQ(job.write_data(), update::Exchange::accepted);
    EXPECT_EQ(sim.now(), 550 + update::quiet_gap_ms);
    // A shorter pass is unlike the first; a longer one leaves a byte over, found before the
    // next command.
    sim.rewrite([](const std::string&, std::vector<std::uint8_t>& reply) { reply = bytes_of("OK"); });
    EXPECT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::odd);
    sim.rewrite([](const std::string&, std::vector<std::uint8_t>& reply) { reply = bytes_of("OK\r\n>"); });
    EXPECT_EQ(job.write_data(), update::Exchange::accepted);
    EXPECT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::stray);
}

TEST_F(ReplyWaits, ByteWaitingBeforeWriteDataIsDroppedInFullAndFailsInEnd) {
    for (ReplyWait wait : {ReplyWait::full, ReplyWait::end}) {
        SimulatedLine sim(ok_cr);
        sim.start_loader();
        CUpdateJob job(sim.line(), sim.clock());
        job.running.store(1);
        job.settings.reply_wait = wait;
        job.begin_replies();
        const unsigned char data[2] = {1, 2};
        ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
        ASSERT_EQ(job.write_data(), update::Exchange::accepted);
        // A doubled "OK" of the frame's reply, there when "WD" is due, and "WD" refused.
        sim.rewrite([](const std::string& command, std::vector<std::uint8_t>& reply) {
            if (command.rfind("WD", 0) == 0) reply = bytes_of("ER\r");
        });
        ASSERT_EQ(job.send_block(loader::FrameData::first(data, 2)), update::Exchange::accepted);
        sim.arrive(sim.now(), bytes_of("OK\r"));
        EXPECT_EQ(job.write_data(), wait == ReplyWait::end ? update::Exchange::stray : update::Exchange::refused);
    }
}

TEST_F(ReplyWaits, TheEnvironmentChooses) {
    struct Case {
        const char* wait;   // nullptr: unset
        const char* early;  // nullptr: unset
        ReplyWait reply_wait;
        EarlyEraseEnd early_end;
    } cases[] = {
        {nullptr, nullptr, ReplyWait::full, EarlyEraseEnd::pass},
        {"full", nullptr, ReplyWait::full, EarlyEraseEnd::pass},
        {"end", nullptr, ReplyWait::end, EarlyEraseEnd::fail},
        {"END", nullptr, ReplyWait::full, EarlyEraseEnd::pass},
        {"", "fail", ReplyWait::full, EarlyEraseEnd::fail},
        {"endless", "pass", ReplyWait::full, EarlyEraseEnd::pass},
        {"end", "pass", ReplyWait::end, EarlyEraseEnd::pass},
        {"end", "Pass", ReplyWait::end, EarlyEraseEnd::fail},
    };
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        set("OSTRANA_REPLY_WAIT", c.wait);
        set("OSTRANA_ERASE_EARLY_END", c.early);
        update::UpdateSettings settings = update::settings_from_environment();
        EXPECT_EQ(settings.reply_wait, c.reply_wait) << (c.wait ? c.wait : "(unset)");
        EXPECT_EQ(settings.early_erase_end, c.early_end) << (c.early ? c.early : "(unset)");
    }
    unsetenv("OSTRANA_REPLY_WAIT");
    unsetenv("OSTRANA_ERASE_EARLY_END");
}

}  // namespace
