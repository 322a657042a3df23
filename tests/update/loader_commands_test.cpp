// The loader's commands against the simulator's loader in virtual time.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "checksum/crc16.h"
#include "host_stop.h"
#include "pty_peer.h"
#include "simulated_line.h"
#include "status_printing.h"
#include "update/update_job.h"

namespace {

using update::Exchange;
using update::Outcome;
using Commands = std::vector<std::string>;

// A job on a simulated controller whose loader runs.
struct LoaderRig {
    explicit LoaderRig(const FaultPlan& plan = FaultPlan{}) : sim(plan), job(sim.line(), sim.clock()) {
        sim.start_loader();
        job.running.store(1);
    }
    // Every reply to a command that begins with `head` becomes `reply`.
    void answer(const std::string& head, const std::string& reply) {
        sim.rewrite([head, reply](const std::string& command, std::vector<std::uint8_t>& bytes) {
            if (command.rfind(head, 0) == 0) bytes = bytes_of(reply);
        });
    }
    SimulatedLine sim;
    CUpdateJob job;
};

TEST(ToText, Decimal) {
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {4096, "4096"}, {4161536, "4161536"}, {4294967295u, "4294967295"}};
    for (const Case& c : cases) {
        char buffer[11];
        CUpdateJob::to_text(buffer, c.value, 10);
        EXPECT_STREQ(buffer, c.text);
    }
    char hex[9];
    CUpdateJob::to_text(hex, 0x3F8000, 16);
    EXPECT_STREQ(hex, "3F8000");
    char binary[33];
    CUpdateJob::to_text(binary, 4294967295u, 2);
    EXPECT_STREQ(binary, std::string(32, '1').c_str());
}

TEST(LoaderCommands, DataFrameCarriesCountDataAndChecksumHighByteFirst) {
    for (int n : {1, 2, 127, 128}) {
        LoaderRig rig;
        unsigned char data[128];
        for (int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(0xF0 - i);
        EXPECT_EQ(rig.job.send_block(loader::FrameData::first(data, n)), Exchange::accepted);
        std::uint32_t crc = checksum::crc16(data, n);
        Bytes expected = bytes_of("SD");
        expected.push_back(static_cast<unsigned char>(n));
        expected.insert(expected.end(), data, data + n);
        expected.push_back(static_cast<unsigned char>(crc >> 8));
        expected.push_back(static_cast<unsigned char>(crc & 0xFF));
        expected.push_back('\r');
        EXPECT_EQ(hex_of(rig.sim.wire()), hex_of(expected)) << n;
        EXPECT_EQ(rig.sim.commands(), Commands{"SD " + std::to_string(n) + " crc ok"}) << n;
    }
}

TEST(LoaderCommands, AFrameTakesAtMostTheBlockLimit) {
    // Handed more than a frame holds, the frame takes the first 128 bytes and says so.
    unsigned char data[200];
    for (int i = 0; i < 200; ++i) data[i] = static_cast<unsigned char>(i);
    loader::FrameData frame = loader::FrameData::first(data, sizeof data);
    ASSERT_EQ(frame.size(), 128);
    EXPECT_EQ(frame.data(), data);
    LoaderRig rig;
    EXPECT_EQ(rig.job.send_block(frame), Exchange::accepted);
    EXPECT_EQ(rig.sim.wire().size(), 128u + 6u);
    EXPECT_EQ(rig.sim.commands(), Commands{"SD 128 crc ok"});
}

TEST(LoaderCommands, ReplyJudgementOfDataAndWriteCommands) {
    struct Case {
        const char* reply;
        bool passes;
    } cases[] = {{"OK\r\n>", true},  {"OK", true}, {"OK\r", true},     {"OKAY!", true},
                 {"ok\r\n>", false}, {"O", false}, {"ER\r\n>", false}, {" OK\r\n", false}};
    unsigned char data[2] = {1, 2};
    for (const Case& c : cases) {
        LoaderRig rig;
        rig.answer("", c.reply);
        EXPECT_EQ(rig.job.send_block(loader::FrameData::first(data, 2)) == Exchange::accepted, c.passes) << c.reply;
        EXPECT_EQ(rig.job.write_data() == Exchange::accepted, c.passes) << c.reply;
        EXPECT_EQ(rig.sim.commands().size(), 2u);
        EXPECT_EQ(hex_of(Bytes(rig.sim.wire().end() - 3, rig.sim.wire().end())), hex_of(bytes_of("WD\r")));
    }
    // No reply at all to a data frame fails after one read of five bytes.
    LoaderRig silent;
    silent.answer("", "");
    EXPECT_EQ(silent.job.send_block(loader::FrameData::first(data, 2)), Exchange::refused);
    EXPECT_EQ(silent.sim.now(), 550);
}

// Only digits that name another address end the update: the data would go there. Every other
// answer goes on, as the loader's own protocol lets it.
TEST(LoaderCommands, SetAddressIsRefusedOnlyWhenItsDigitsNameAnotherAddress) {
    struct Case {
        std::uint32_t address;
        std::string command;
        const char* reply;  // nullptr: the loader's own
        Exchange expected;
        // with the reply wait end, where it differs: an answer that is neither a repeat, an "OK"
        // nor nothing may hold a late reply to the command before it
        std::optional<Exchange> in_end = std::nullopt;
    } cases[] = {
        {0, "SA0\r", nullptr, Exchange::accepted},
        {4096, "SA4096\r", nullptr, Exchange::accepted},
        {4096, "SA4096\r", "SA4096\r\n>", Exchange::accepted},  // what follows the repeat is not compared
        {123456789, "SA123456789\r", "SA123456789\rXYZ", Exchange::accepted},  // 12 characters compared
        {4294967295u, "SA4294967295\r", "SA4294967295#", Exchange::accepted},  // the CR is the 13th
        // the same address, spelt otherwise or cut short
        {4096, "SA4096\r", "SA4096", Exchange::unconfirmed},      // no CR, or a CR later than the read
        {4096, "SA4096\r", "SA4096\n>", Exchange::unconfirmed},   // LF for CR
        {4096, "SA4096\r", "SA004096\r", Exchange::unconfirmed},  // leading zeros
        {0, "SA0\r", "SA00\r", Exchange::unconfirmed},
        {4096, "SA4096\r", "SA", Exchange::unconfirmed},  // cut short
        {4096, "SA4096\r", "SA40", Exchange::unconfirmed},
        {4096, "SA4096\r", "SA\r", Exchange::unconfirmed},                      // no digit: nothing named
        {4096, "SA4096\r", ">SA4096\r", Exchange::unconfirmed, Exchange::odd},  // behind a stray byte
        // another address
        {4096, "SA4096\r", "SA4097\r", Exchange::refused},
        {4096, "SA4096\r", "SA41", Exchange::refused},
        {4096, "SA4096\r", "SA40960\r", Exchange::refused},
        {4096, "SA4096\r", ">SA4097\r", Exchange::refused},
        {4294967295u, "SA4294967295\r", "SA429496729\r", Exchange::refused},
        // no repeat at all: the loader is not contradicting the address
        {4096, "SA4096\r", "", Exchange::unconfirmed},
        {4096, "SA4096\r", "OK\r", Exchange::unconfirmed},
        {4096, "SA4096\r", "\r\n>", Exchange::unconfirmed, Exchange::odd},
        {4096, "SA4096\r", "S", Exchange::unconfirmed, Exchange::odd},
        {4096, "SA4096\r", "sa4097\r", Exchange::unconfirmed, Exchange::odd},
        {4096, "SA4096\r", "ER\rSA4096\r", Exchange::unconfirmed, Exchange::odd},  // a late refusal before it
    };
    for (update::ReplyWait wait : {update::ReplyWait::full, update::ReplyWait::end}) {
        for (const Case& c : cases) {
            LoaderRig rig;
            rig.job.settings.reply_wait = wait;
            rig.job.begin_replies();
            if (c.reply) rig.answer("SA", c.reply);
            const Exchange expected = wait == update::ReplyWait::end && c.in_end ? *c.in_end : c.expected;
            EXPECT_EQ(rig.job.send_address(c.address), expected) << c.address << " / " << (c.reply ? c.reply : "");
            EXPECT_EQ(hex_of(rig.sim.wire()), hex_of(bytes_of(c.command)));
        }
    }
}

TEST(LoaderCommands, IdentifyTriesFiveTimes) {
    struct Case {
        long bad_replies;  // the first ones answered "C:0104\r\n>"
        const char* good;  // what the others answer; nullptr: "C:0105\r\n>"
        bool identified;
        std::size_t tries;
    } cases[] = {{0, nullptr, true, 1},  {0, "C:0105", true, 1},       {4, "C:0105XYZ", true, 5},
                 {5, nullptr, false, 5}, {0, "C:0104\r\n>", false, 5}, {0, "CS\r", false, 5}};
    for (const Case& c : cases) {
        FaultPlan plan;
        plan.bad_id = c.bad_replies;
        LoaderRig rig(plan);
        if (c.good) {
            std::string good = c.good;
            rig.sim.rewrite([good](const std::string& command, std::vector<std::uint8_t>& bytes) {
                if (command == "CS") bytes = bytes_of(good);  // not the "CS bad id" ones
            });
        }
        EXPECT_EQ(rig.job.identify_loader() == Exchange::accepted, c.identified)
            << (c.good ? c.good : "") << " after " << c.bad_replies;
        std::string sent;
        for (std::size_t i = 0; i < c.tries; ++i) sent += "CS\r";
        EXPECT_EQ(hex_of(rig.sim.wire()), hex_of(bytes_of(sent)));
    }
}

TEST(LoaderCommands, EraseSectorsInOrderWithTheirProgress) {
    struct Case {
        const char* refused;  // the sector that answers "ER", or none
        Outcome expected;
        int progress;
        std::size_t sent;
    } cases[] = {{"", Outcome::ok, 100, 9},
                 {"C", Outcome::no_answer, 40, 3},
                 {"A", Outcome::no_answer, 0, 1},
                 {"H", Outcome::ok, 90, 7},
                 {"J", Outcome::ok, 97, 9}};
    const char* order[] = {"EFA", "EFB", "EFC", "EFD", "EFE", "EFG", "EFH", "EFI", "EFJ"};
    for (const Case& c : cases) {
        FaultPlan plan;
        plan.refuse_erase = c.refused;
        LoaderRig rig(plan);
        EXPECT_EQ(rig.job.erase_flash(), c.expected) << c.refused;
        EXPECT_EQ(rig.job.progress.load(), c.progress) << c.refused;
        const Commands& sent = rig.sim.commands();
        ASSERT_EQ(sent.size(), c.sent) << c.refused;
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].substr(0, 3), order[i]);
    }
}

TEST(LoaderCommands, ASilentControllerIsWaitedForUntilTheStop) {
    FaultPlan plan;
    plan.silent_wd = {1};
    {
        LoaderRig rig(plan);
        HostStop host(rig.job);
        rig.sim.at(1500, [&] { host.stop(); });
        EXPECT_EQ(rig.job.write_data(), Exchange::refused);
        EXPECT_EQ(rig.sim.now(), 3 * 550);  // the read under way when the stop came is finished
    }

    // A stop while one of the first five erase commands waits fails the erase; one while
    // "EFG" to "EFJ" wait ends it with success.
    struct Case {
        const char* silent;
        Outcome expected;
        int progress;
    } cases[] = {{"C", Outcome::no_answer, 40}, {"G", Outcome::ok, 85}, {"J", Outcome::ok, 97}};
    for (const Case& c : cases) {
        FaultPlan silent;
        silent.silent_erase = c.silent;
        LoaderRig erase(silent);
        HostStop host(erase.job);
        erase.sim.on_command([&](const std::string& command) {
            if (command.find("silent") == std::string::npos) return;
            erase.sim.at(erase.sim.now() + 2000, [&] { host.stop(); });
        });
        EXPECT_EQ(erase.job.erase_flash(), c.expected) << c.silent;
        EXPECT_EQ(erase.job.progress.load(), c.progress) << c.silent;
    }
}

TEST(LoaderCommands, AStopEndsTheEraseBeforeTheNextSectorWhenEachIsAnsweredAtOnce) {
    // Every sector answered well within a read time-out: the stop, which then never meets an
    // empty read, still ends the erase before the next sector's command.
    const char* stop_at[] = {"EFA", "EFB", "EFE", "EFG", "EFI"};
    for (const char* sector : stop_at) {
        FaultPlan plan;
        plan.erase_ms = 1;
        LoaderRig rig(plan);
        std::int64_t stopped_at = -1;
        rig.sim.on_command([&](const std::string& command) {
            if (command.rfind(sector, 0) != 0) return;
            stopped_at = rig.sim.now();
            rig.job.running.store(0);
        });
        EXPECT_EQ(rig.job.erase_flash(), Outcome::stopped) << sector;
        ASSERT_FALSE(rig.sim.commands().empty());
        EXPECT_EQ(rig.sim.commands().back().substr(0, 3), sector);
        ASSERT_GE(stopped_at, 0) << sector;
        EXPECT_LE(rig.sim.now() - stopped_at, 550) << sector;  // the one reply under way
    }
}

TEST(LoaderCommands, EraseOnAClosedPortSendsNothing) {
    LoaderRig rig;
    rig.sim.close();
    rig.job.progress.store(33);
    EXPECT_EQ(rig.job.erase_flash(), Outcome::port_closed);
    EXPECT_EQ(rig.job.progress.load(), 33);
    EXPECT_TRUE(rig.sim.wire().empty());
}

}  // namespace
