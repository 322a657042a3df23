// The simulator's state machine fed byte by byte: boot table, loader commands, flash, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>

#include "args.h"
#include "flash_model.h"
#include "frame_crc.h"
#include "loader_table.h"
#include "protocol.h"
#include "sim_wire.h"

namespace {

// Both replies end in the loader's prompt; with --short-replies the last two bytes, the line feed
// and ">", stay away and "OK\r" is left.
const std::string ok_reply = "OK\r\n>";
const std::string er_reply = "ER\r\n>";

// Relaxed by default: these tests boot tables of their own and write RAM; the controller's own
// rules have their tests below.
struct Sim {
    explicit Sim(const FaultPlan& plan = FaultPlan(), ControllerRules rules = ControllerRules::relaxed())
        : proto(plan, flash, std::move(rules)) {}

    // Feeds bytes at the current time and returns every reply byte they caused.
    std::string send(const Bytes& bytes) {
        // The clock stands still while the bytes go in, and replies are joined at once whatever
        // their due time, so a delayed reply looks the same here as a prompt one. Tests of timing
        // read last_due or call feed themselves.
        std::string out;
        for (std::uint8_t b : bytes) {
            // One byte can cause several commands or none: the last table byte logs both its "rom
            // byte" entry and "loader start".
            SimStep s = proto.feed(b, now);
            commands.insert(commands.end(), s.commands.begin(), s.commands.end());
            died = died || s.die;
            for (const auto& r : s.replies) {
                // Holds the due time of the latest reply; input that gets no answer leaves the
                // older value in place.
                last_due = r.due_ms;
                out.append(r.bytes.begin(), r.bytes.end());
            }
        }
        return out;
    }
    std::string send(const std::string& text) { return send(bytes_of(text)); }

    // "A", the table and ten zero bytes, as the host's first phase sends them.
    void boot(const Bytes& table) {
        // ASSERT macros need a function returning void, and a failure here leaves boot() but not
        // the calling test, which runs on with a simulator that is not booted.
        ASSERT_EQ(send("A"), "A");
        // Pauses inside a boot must stay below SimProtocol::idle_reset_ms, or the ROM drops what
        // it has received.
        now += 1000;
        for (std::uint8_t b : table) send(Bytes{b});
        ASSERT_EQ(proto.state(), SimProtocol::State::loader);
        for (int i = 0; i < 10; ++i) send(Bytes{0});
        now += 1000;
    }

    // Declared before proto because members are built in that order and proto is given this
    // object. Writes made through the protocol are therefore visible here.
    FlashModel flash;
    SimProtocol proto;
    std::vector<std::string> commands;
    bool died = false;
    std::int64_t now = 0;
    // -1 means that no reply has come yet, as 0 is a valid due time.
    std::int64_t last_due = -1;
};

// Goes through the real option parser, so a test that names its faults as arguments also covers
// their parsing. EXPECT is used because ASSERT cannot stand in a function that returns a value.
FaultPlan plan_of(const std::vector<std::string>& args) {
    SimOptions o;
    std::string error;
    EXPECT_TRUE(parse_args(args, o, error)) << error;
    return o.faults;
}

const Bytes tiny_table = boot_table({{0x3F6000, {0x12, 0x34}}});  // 32 bytes

// Gives the value under which ControllerRules knows a loader; a test with strict rules inserts it
// to have its own table accepted.
std::uint64_t digest_of(const Bytes& table) {
    TableWalk walk;
    for (std::uint8_t b : table) walk.take(b);
    return walk.digest();
}

// --- boot table ---------------------------------------------------------------------------------

struct TableCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold nothing but
    // letters, digits and underscores.
    const char* name;
    Bytes table;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class BootTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(BootTableTest, LoaderStartsRightAfterTheTerminatingZeroCount) {
    const Bytes& table = GetParam().table;
    // The host pauses at any point; any split of the table must parse the same.
    for (std::size_t split : {std::size_t{1}, std::size_t{22}, table.size() / 2, table.size() - 1}) {
        // Each split gets a new simulator, so that the pause is the one difference between the
        // runs.
        Sim sim;
        ASSERT_EQ(sim.send("A"), "A");
        std::string echoes;
        for (std::size_t i = 0; i < table.size(); ++i) {
            // The pause falls after split bytes have been sent. For the 32 bytes of tiny_table
            // that is after 1, 22, 16 and 31 bytes, the last leaving just the final byte to come.
            if (i == split) sim.now += 2000;
            // Checked before each byte goes in, so zero words within a block that were taken for
            // the end of the table would show at their exact position.
            ASSERT_EQ(sim.proto.state(), SimProtocol::State::rom_table) << "ended early at byte " << i;
            echoes += sim.send(Bytes{table[i]});
        }
        EXPECT_EQ(echoes, std::string(table.begin(), table.end()));
        EXPECT_EQ(sim.proto.state(), SimProtocol::State::loader);
        const std::string last = "rom byte " + std::to_string(table.size());
        auto it = std::find(sim.commands.begin(), sim.commands.end(), last);
        // Both checks must come before the dereference below: "loader start" has to be the entry
        // directly after the last byte, "rom byte 32" for tiny_table, and there may be no such
        // entry.
        ASSERT_NE(it, sim.commands.end());
        ASSERT_NE(it + 1, sim.commands.end());
        EXPECT_EQ(*(it + 1), "loader start");
    }
}

// In several_blocks, 512 bytes are 256 words, a count of 0x0100, so a parser that looked at the
// low byte alone would see zero and end the table there. The "A" bytes must not restart the boot
// either.
INSTANTIATE_TEST_SUITE_P(Tables, BootTableTest,
                         ::testing::Values(TableCase{"one_block", tiny_table},
                                           // zero words and "A" bytes inside data, a count with a non-zero high byte
                                           TableCase{"several_blocks",
                                                     boot_table({{0x3F6000, Bytes(8, 0)},
                                                                 {0x8000, Bytes(512, 'A')},
                                                                 {0x3F7FF0, {0x00, 0x00, 0x41, 0x00}}})},
                                           TableCase{"no_blocks", boot_table({})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimBoot, BadKeyHaltsTheRomUntilTheLineIsQuiet) {
    Sim sim;
    sim.send("A");
    // Both bytes of the key are echoed even though the first is already wrong; the silence begins
    // with the third byte.
    EXPECT_EQ(sim.send(Bytes{0x55}), "\x55");
    EXPECT_EQ(sim.send(Bytes{0x08}), "\x08");
    EXPECT_EQ(sim.send(Bytes{0x00}), "");  // halted: no more echoes
    sim.now += SimProtocol::idle_reset_ms + 500;
    EXPECT_EQ(sim.send("A"), "A");
    EXPECT_EQ(sim.proto.state(), SimProtocol::State::rom_table);
}

TEST(SimBoot, ZeroEchoesStopAtTheirCount) {
    for (long k : {10L, 3L, 0L}) {
        FaultPlan plan;
        plan.zero_echoes = k;
        Sim sim(plan);
        sim.send("A");
        sim.send(tiny_table);
        // Twelve zeros are more than the largest count tried, so each run also shows the silence
        // after the last echo. The expected string is built by length because a literal would end
        // at its first zero byte.
        std::string echoes = sim.send(Bytes(12, 0));
        EXPECT_EQ(echoes, std::string(static_cast<std::size_t>(k), '\0')) << "K=" << k;
    }
}

// The second boot() starts while the loader is running, and its own assertions show that "A" leads
// back to the ROM and the table is taken from its first byte.
TEST(SimBoot, AnotherAStartsTheBootAgain) {
    Sim sim;
    sim.boot(tiny_table);
    EXPECT_EQ(sim.send("CS\r"), "C:0105\r\n>");
    sim.boot(tiny_table);  // a second update on the same line
    EXPECT_EQ(sim.send("CS\r"), "C:0105\r\n>");
}

TEST(SimBoot, HalfTableIsDroppedAfterSilence) {
    Sim sim;
    sim.send("A");
    sim.send(Bytes(tiny_table.begin(), tiny_table.begin() + 10));
    // One millisecond past the limit. The echo of the next "A" would not prove the reset, since
    // table bytes are echoed as well; the check for the loader state at the end of boot() does,
    // because a table begun ten bytes earlier would be out of step.
    sim.now += SimProtocol::idle_reset_ms + 1;
    sim.boot(tiny_table);
}

// --- command interpreter ------------------------------------------------------------------------

TEST(SimInterpreter, ExercisePassIsDecodedAndNeverAnswered) {
    Sim sim;
    // A select is 0x01 followed by 0x30 plus the address less one: 0x30 selects 1, 0x31 selects 2,
    // and 0x41 is 17 above 0x30 and so selects 18. The single byte 0x21 between the two halves is
    // the stop-all.
    Bytes pass = cat(cat({0x01, 0x30}, bytes_of("MR1000\r")), cat({0x01, 0x31}, bytes_of("MR1000\r")));
    Bytes closing = cat(cat({0x01, 0x30}, bytes_of("GH\r")), cat({0x01, 0x31}, bytes_of("GH\r")));
    // address 18 selects with 0x41, which is no "A" for the boot loader
    EXPECT_EQ(sim.send(cat(cat(pass, {0x21}), cat(closing, {0x01, 0x41}))), "");
    EXPECT_EQ(sim.commands, (std::vector<std::string>{"select 1", "MR1000", "select 2", "MR1000", "stop-all",
                                                      "select 1", "GH", "select 2", "GH", "select 18"}));
    // None of these bytes may begin a boot, not even the 0x41 that ended the last select; the same
    // byte sent by itself then does.
    EXPECT_EQ(sim.proto.state(), SimProtocol::State::rom_wait);
    EXPECT_EQ(sim.send("A"), "A");
}

// --- loader commands ----------------------------------------------------------------------------

TEST(SimLoader, RepliesHaveTheirFullLengths) {
    Sim sim;
    sim.boot(tiny_table);
    EXPECT_EQ(sim.send("CS\r"), "C:0105\r\n>");
    // Nine letters, with F left out on purpose: the loader refuses that one, as checked after the
    // loop.
    for (char l : std::string("ABCDEGHIJ")) {
        EXPECT_EQ(sim.send(std::string("EF") + l + "\r"), ok_reply) << l;
        EXPECT_TRUE(sim.flash.is_erased(l));
    }
    EXPECT_EQ(sim.send("EFF\r"), er_reply) << "F is no sector the loader erases";
    EXPECT_FALSE(sim.flash.is_erased('F'));
    EXPECT_EQ(sim.send("EFK\r"), er_reply);
    EXPECT_EQ(sim.send("XY\r"), er_reply);
    // An accepted SA is echoed up to its carriage return, with no line feed and no prompt, unlike
    // the OK and ER replies. 4153344 is 0x3F6000.
    EXPECT_EQ(sim.send("SA4153344\r"), "SA4153344\r");
    EXPECT_EQ(sim.proto.address(), 4153344u);
    // 2^32 - 1, the largest address that fits 32 bits, must not overflow while its digits are
    // read.
    EXPECT_EQ(sim.send("SA4294967295\r"), "SA4294967295\r");
    EXPECT_EQ(sim.send("SA12x\r"), er_reply);
}

// The simulator's own CRC gives the line's check values (not the library's code: it checks it).
TEST(SimLoader, ItsOwnFrameCrcGivesTheLinesCheckValues) {
    // Two values can be followed by hand. With no data the start value 0xFFFF is just inverted to
    // 0x0000. The byte 0xFF turns 0xFFFF into 0xFF00, eight shifts that drop zero bits make it
    // 0x00FF, and the inversion gives 0xFF00.
    const struct {
        const char* name;
        Bytes data;
        std::uint16_t expected;
    } vectors[] = {
        {"empty", {}, 0x0000},
        {"one zero byte", {0x00}, 0xCFB5},
        {"one 0xFF byte", {0xFF}, 0xFF00},
        {"digits 1 to 9", bytes_of("123456789"), 0xDAF1},
        {"128 zero bytes", Bytes(128, 0x00), 0x9FA7},
        {"128 0xFF bytes", Bytes(128, 0xFF), 0x7BBE},
    };
    for (const auto& v : vectors) EXPECT_EQ(sd_frame_crc(v.data.data(), v.data.size()), v.expected) << v.name;
}

TEST(SimLoader, SdFrameCrcIsChecked) {
    Sim sim;
    sim.boot(tiny_table);
    sim.send("EFA\r");
    sim.send("SA4153344\r");
    const Bytes check = bytes_of("123456789");
    Bytes good = sd_frame(check);
    // The frame ends in CRC high byte, CRC low byte and 0x0D, so the CRC starts three bytes from
    // the end.
    ASSERT_EQ(good[good.size() - 3], 0xDA);  // the line's own check value
    ASSERT_EQ(good[good.size() - 2], 0xF1);

    // The second argument is XORed into the CRC: 0xDAF1 is sent as 0xDAF0, a single wrong bit.
    EXPECT_EQ(sim.send(sd_frame(check, 0x0001)), er_reply);
    EXPECT_EQ(sim.send("WD\r"), er_reply) << "a refused frame is not written";
    // Sector A is erased by now, and the dump is still empty because it lists written words, not
    // erased ones.
    EXPECT_EQ(sim.flash.dump(), "");

    EXPECT_EQ(sim.send(good), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), er_reply) << "a frame is written once";

    // The CRC stays right and just the closing byte differs, so the refusal can come from nothing
    // else.
    Bytes bad_end = good;
    bad_end.back() = 0x0A;
    EXPECT_EQ(sim.send(bad_end), er_reply);
    // One byte more than the 128 a frame may carry. Exactly one ER must come back, so the surplus
    // bytes may not be read as further commands.
    EXPECT_EQ(sim.send(sd_frame(counting(129))), er_reply);
    // The CRC is right here too, 0x0000 for no data, so the refusal is due to the length of zero.
    EXPECT_EQ(sim.send(sd_frame(Bytes{})), er_reply);
    // After all that the parser still takes frames.
    EXPECT_EQ(sim.send(sd_frame(Bytes{0x00})), ok_reply);
}

TEST(SimLoader, ChunksOfABlockFollowEachOtherAndTheDumpShowsImageOrder) {
    Sim sim;
    sim.boot(tiny_table);
    sim.send("EFA\r");
    sim.send("EFB\r");
    ASSERT_EQ(sim.send("SA4153344\r"), "SA4153344\r");  // 0x3F6000
    // 128 bytes are 64 words, 0x3F6000 to 0x3F603F; six more are three words, 0x3F6040 to
    // 0x3F6042. No SA is sent between them, so WD itself must move the address on, ending at
    // 0x3F6043.
    const Bytes first = counting(128), second = counting(6, 0xA0);
    ASSERT_EQ(sim.send(sd_frame(first)), ok_reply);
    ASSERT_EQ(sim.send("WD\r"), ok_reply);
    ASSERT_EQ(sim.send(sd_frame(second)), ok_reply);
    ASSERT_EQ(sim.send("WD\r"), ok_reply);
    // The first byte of a pair is the low half of the word, so 01 02 reads as 0x0201, while the
    // dump prints the bytes in the order they were sent.
    EXPECT_EQ(sim.flash.read(0x3F6000), 0x0201);
    EXPECT_EQ(sim.flash.read(0x3F6040), 0xA1A0);  // 64 words later
    EXPECT_EQ(sim.proto.address(), 0x3F6043u);

    ASSERT_EQ(sim.send("SA4145152\r"), "SA4145152\r");  // 0x3F4000, a second run below
    ASSERT_EQ(sim.send(sd_frame({0xEE, 0xFF})), ok_reply);
    ASSERT_EQ(sim.send("WD\r"), ok_reply);

    // Both chunks make one dump line because their addresses adjoin. The run at 0x3F4000 was
    // written last but is printed first, as the dump goes by address.
    std::string run = "003F6000 ";
    char h[3];
    for (std::uint8_t b : cat(first, second)) {
        std::snprintf(h, sizeof h, "%02X", b);
        run += h;
    }
    EXPECT_EQ(sim.flash.dump(), "003F4000 EEFF\n" + run + "\n");
    EXPECT_EQ(sim.flash.erase_log(), "A\nB\n");
}

TEST(SimFlash, WritesNeedErasedWordsOutsideRam) {
    FlashModel f;
    const Bytes w = {1, 2, 3, 4};
    std::uint32_t bad = 0;
    EXPECT_FALSE(f.write(0x3F6000, w.data(), w.size(), &bad)) << "sector A not erased";
    EXPECT_EQ(bad, 0x3F6000u);
    EXPECT_TRUE(f.write(0x8000, w.data(), w.size())) << "RAM";
    EXPECT_TRUE(f.write(0x8000, w.data(), w.size())) << "RAM again";
    ASSERT_TRUE(f.erase('A'));
    EXPECT_EQ(f.read(0x3F6000), 0xFFFF);
    EXPECT_TRUE(f.write(0x3F6000, w.data(), w.size()));
    // The first of the two words already holds 03 04 from the write before, so it is the address
    // reported.
    EXPECT_FALSE(f.write(0x3F6001, w.data(), w.size(), &bad)) << "word programmed twice";
    EXPECT_EQ(bad, 0x3F6001u);
    // A word programmed 0xFFFF still reads erased: a flash takes a write onto it.
    const Bytes ones = {0xFF, 0xFF};
    // Programming can clear bits but not set them. 0xFFFF clears none, so the word still takes
    // 0x0201; going back to 0xFFFF afterwards would have to set bits and is refused.
    EXPECT_TRUE(f.write(0x3F6100, ones.data(), ones.size()));
    EXPECT_TRUE(f.write(0x3F6100, w.data(), 2));
    EXPECT_FALSE(f.write(0x3F6100, ones.data(), ones.size(), &bad)) << "0 bits cannot become 1 again";
    // Across the A/B border with B not erased: nothing of it is written.
    EXPECT_FALSE(f.write(0x3F5FFF, w.data(), w.size(), &bad));
    EXPECT_EQ(bad, 0x3F5FFFu);
    EXPECT_EQ(f.read(0x3F5FFF), 0xFFFF);
    // Erasing A again also clears the word at 0x3F6100, which leaves the RAM words as the dump's
    // single line.
    ASSERT_TRUE(f.erase('A'));
    EXPECT_EQ(f.read(0x3F6000), 0xFFFF) << "erase clears written words";
    EXPECT_EQ(f.dump(), "00008000 01020304\n");
    // The two ranges are 0xC000 and 0x10000 words long and leave a gap from 0x3E4000 to 0x3E7FFF,
    // where sector F lies.
    EXPECT_TRUE(FlashModel::in_nine_sectors(0x3D8000, 0x3E4000 - 0x3D8000));
    EXPECT_TRUE(FlashModel::in_nine_sectors(0x3E8000, 0x3F8000 - 0x3E8000));
    // Each case reports the first word outside: two words from 0x3E3FFF fail at 0x3E4000, three
    // from 0x3F7FFE at 0x3F8000. In the last case first + count would wrap to 0 in 32 bits, and an
    // end computed that way would look small enough to pass.
    for (auto [first, count, outside] : {std::tuple<std::uint32_t, std::size_t, std::uint32_t>{0x3E3FFF, 2, 0x3E4000},
                                         {0x3F7FFE, 3, 0x3F8000},
                                         {0x3D7FFF, 1, 0x3D7FFF},
                                         {0xFFFFFFFF, 1, 0xFFFFFFFF}}) {
        EXPECT_FALSE(FlashModel::in_nine_sectors(first, count, &bad)) << first;
        EXPECT_EQ(bad, outside) << first;
    }
    EXPECT_EQ(FlashModel::sector_of(0x3D8000), 'J');
    EXPECT_EQ(FlashModel::sector_of(0x3F7FFF), 'A');
    EXPECT_EQ(FlashModel::sector_of(0x3F8000), 0);
}

TEST(SimLoader, WriteIntoUnerasedSectorIsRefused) {
    Sim sim;
    sim.boot(tiny_table);
    sim.send("EFA\r");
    sim.send("SA4161536\r");  // 0x3F8000: RAM
    EXPECT_EQ(sim.send(sd_frame({1, 2})), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), ok_reply);
    sim.send("SA4145152\r");  // sector B, not erased
    // The frame is accepted because SD merely holds the data; the state of the sector matters when
    // WD writes it.
    EXPECT_EQ(sim.send(sd_frame({1, 2})), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), er_reply);
    EXPECT_EQ(sim.flash.dump(), "003F8000 0102\n");
}

TEST(SimLoader, RepliesAreDelayedByTheirTimes) {
    FaultPlan plan = plan_of({"--reply-delay", "250", "--erase-ms", "40"});
    Sim sim(plan);
    sim.now = 100;
    sim.send("A");
    EXPECT_EQ(sim.last_due, 350);
    sim.send(tiny_table);
    // One zero instead of the ten that boot() sends: the loader takes commands before its zero
    // echoes are used up.
    sim.send(Bytes{0});
    sim.now = 5000;
    sim.send("EFA\r");
    // 5000 for the clock, 250 for the reply delay and 40 for the erase. The CS below is due at
    // 5250, earlier than this, because each reply is timed from its own command and not queued
    // behind the one before.
    EXPECT_EQ(sim.last_due, 5290);
    sim.send("CS\r");
    EXPECT_EQ(sim.last_due, 5250);
}

// How the replies reach the host: the parts of one reply and when each may leave.
TEST(SimLoader, ReplyShapesSplitTheReplyInTime) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::int64_t, std::string>> parts;  // due (ms after the command), bytes
    } cases[] = {
        {{}, {{0, "C:0105\r\n>"}}},
        {{"--late-last-ms", "100"}, {{0, "C:0105\r\n"}, {100, ">"}}},
        {{"--split-at", "2", "--split-ms", "16", "--short-replies"}, {{0, "C:"}, {16, "0105\r"}}},
        {{"--unsolicited-ms", "40", "--short-replies"}, {{0, "C:0105\r"}, {40, ">"}}},
    };
    for (const Case& c : cases) {
        Sim sim(plan_of(c.args));
        sim.boot(tiny_table);
        // boot() has moved the clock on, so due times are taken relative to the moment the command
        // is sent.
        const std::int64_t at = sim.now;
        std::vector<std::pair<std::int64_t, std::string>> parts;
        // Calls feed directly because send() would join the parts and lose their separate due
        // times.
        for (std::uint8_t b : bytes_of("CS\r")) {
            for (const SimReply& r : sim.proto.feed(b, sim.now).replies)
                parts.emplace_back(r.due_ms - at, std::string(r.bytes.begin(), r.bytes.end()));
        }
        EXPECT_EQ(parts, c.parts) << c.args.size();
    }
}

TEST(SimLoader, AWrongAddressRepeatsTheNextOne) {
    Sim sim(plan_of({"--wrong-address", "2"}));
    sim.boot(tiny_table);
    EXPECT_EQ(sim.send("SA4096\r"), "SA4096\r");
    // Just the second SA is answered wrongly, with 4096 + 1; the first and third show that the
    // fault hits by count and does not stay.
    EXPECT_EQ(sim.send("SA4096\r"), "SA4097\r");
    EXPECT_EQ(sim.send("SA4096\r"), "SA4096\r");
}

// --- what a controller takes ---------------------------------------------------------------------

TEST(SimRules, TheSampleLoaderIsKnownByTheDigestOfItsTable) {
    std::uint64_t digest = 0;
    std::string error;
    ASSERT_TRUE(loader_file_digest(OSTRANA_SOURCE_DIR "/samples/loader.hex", digest, error)) << error;
    EXPECT_EQ(digest, sample_loader_digest) << "samples/loader.hex changed: give sample_loader_digest its new value";
    // The firmware is a file the same reader accepts, so its digest is what keeps it from passing
    // for the loader.
    ASSERT_TRUE(loader_file_digest(OSTRANA_SOURCE_DIR "/samples/firmware.hex", digest, error)) << error;
    EXPECT_NE(digest, sample_loader_digest);
    EXPECT_FALSE(loader_file_digest(OSTRANA_SOURCE_DIR "/samples/make_samples.py", digest, error));
    EXPECT_NE(error.find("no ETX"), std::string::npos) << error;
}

TEST(SimRules, AnUnknownTableRunsButAnswersNothingUntilTheNextBoot) {
    // Default rules are the strict ones, and tiny_table's digest is not among their loaders. Sim
    // would otherwise use the relaxed rules.
    ControllerRules strict;
    Sim sim(FaultPlan(), strict);
    sim.send("A");
    // The whole table comes back as usual, so the echoes alone do not tell the host that no loader
    // will answer; the missing zero echoes are the first sign.
    EXPECT_EQ(sim.send(tiny_table), std::string(tiny_table.begin(), tiny_table.end())) << "the ROM echoes it all";
    EXPECT_EQ(sim.proto.state(), SimProtocol::State::foreign_program);
    EXPECT_EQ(sim.send(Bytes(10, 0)), "") << "no zero echo";
    EXPECT_EQ(sim.send("CS\r"), "");
    EXPECT_EQ(sim.send("EFB\r"), "");
    EXPECT_FALSE(sim.flash.is_erased('B'));
    EXPECT_NE(
        std::find_if(sim.commands.begin(), sim.commands.end(),
                     [](const std::string& c) { return c.rfind("rom started a program that is no known", 0) == 0; }),
        sim.commands.end());
    // An "A" (the host's next attempt after a board reset) reaches the ROM again.
    EXPECT_EQ(sim.send("A"), "A");
    EXPECT_EQ(sim.proto.state(), SimProtocol::State::rom_table);
}

TEST(SimRules, TheLoaderWritesOnlyIntoTheNineSectors) {
    ControllerRules strict;
    // Lets the test's own table start as a loader while the address rules stay strict.
    strict.loaders.insert(digest_of(tiny_table));
    Sim sim(FaultPlan(), strict);
    sim.boot(tiny_table);
    // With all nine sectors erased, the refusals below can come from the address alone.
    for (char l : std::string("ABCDEGHIJ")) sim.send(std::string("EF") + l + "\r");
    const struct {
        const char* sa;
        Bytes data;
        const char* refused;
    } writes[] = {
        {"SA32768\r", {1, 2}, "WD outside the sectors 00008000"},          // RAM
        {"SA4079616\r", {1, 2}, "WD outside the sectors 003E4000"},        // sector F
        {"SA4161535\r", {1, 2, 3, 4}, "WD outside the sectors 003F8000"},  // the last word of A and beyond
    };
    for (const auto& w : writes) {
        sim.send(w.sa);
        ASSERT_EQ(sim.send(sd_frame(w.data)), ok_reply);
        EXPECT_EQ(sim.send("WD\r"), er_reply) << w.refused;
        // The log names the first word outside, not the address of the SA: two words from 0x3F7FFF
        // are refused at 003F8000.
        EXPECT_EQ(sim.commands.back(), w.refused);
    }
    EXPECT_EQ(sim.flash.dump(), "") << "nothing of a refused write is written";
    // The word 0x3F7FFF was part of the last refused write. That it can be programmed now confirms
    // that the refusal left it erased.
    sim.send("SA4161535\r");
    ASSERT_EQ(sim.send(sd_frame({1, 2})), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), ok_reply);
    // The WD has moved the address on, so it must be set again to hit the same word.
    sim.send("SA4161535\r");
    ASSERT_EQ(sim.send(sd_frame({1, 2})), ok_reply);
    EXPECT_EQ(sim.send("WD\r"), er_reply) << "onto a word written since the erase";
    EXPECT_EQ(sim.commands.back(), "WD not erased 003F7FFF");
}

// --- faults -------------------------------------------------------------------------------------

// One whole update session, each exchange named, with what the simulator answered to it.
struct Session {
    // Keyed by exchange name, so each name in run_session must be unique or a later reply would
    // replace an earlier one.
    std::map<std::string, std::string> replies;
    std::string died_at;
};

Session run_session(const FaultPlan& plan) {
    Sim sim(plan);
    Session s;
    auto ex = [&](const std::string& name, const Bytes& bytes) {
        // Remembers the state before sending, so that died_at names the exchange that caused the
        // death and not the ones still sent after it.
        bool was_dead = sim.died;
        s.replies[name] = sim.send(bytes);
        if (sim.died && !was_dead) s.died_at = name;
        sim.now += 10;
    };
    ex("A", bytes_of("A"));
    for (std::size_t i = 0; i < tiny_table.size(); ++i) ex("byte " + std::to_string(i + 1), {tiny_table[i]});
    // One zero more than the ten echoed without a fault, so "zero 11" shows where the echoes stop.
    for (int i = 1; i <= 11; ++i) ex("zero " + std::to_string(i), {0});
    ex("CS1", bytes_of("CS\r"));
    ex("CS2", bytes_of("CS\r"));
    for (char l : std::string("ABCDEGHIJ")) ex(std::string("EF") + l, bytes_of(std::string("EF") + l + "\r"));
    ex("SA", bytes_of("SA4153344\r"));
    // A full frame of 128 bytes and later a short one of 4, with no SA between, so that faults
    // counted by frame or by WD have a first and a second to choose from.
    ex("SD1", sd_frame(counting(128)));
    ex("WD1", bytes_of("WD\r"));
    ex("SD2", sd_frame(counting(4)));
    ex("WD2", bytes_of("WD\r"));
    return s;
}

struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    // Lists just the exchanges worth checking for the fault; the others in the session are not
    // compared.
    std::vector<std::pair<std::string, std::string>> expect;  // exchange -> reply
    std::string dies_at;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, ChangesTheBytesAnswered) {
    const FaultCase& c = GetParam();
    Session s = run_session(plan_of(c.args));
    for (const auto& [exchange, reply] : c.expect) {
        // at() throws on a name the session does not have, so a misspelled exchange fails the
        // test, where operator[] would insert an empty reply that matches "".
        EXPECT_EQ(s.replies.at(exchange), reply) << exchange;
    }
    // Compared in every case, so a fault with an empty dies_at must also leave the simulator alive
    // to the end.
    EXPECT_EQ(s.died_at, c.dies_at);
}

const std::string byte3_inverted = "\xFF";  // the table's third byte is 0x00

// Some counts need care. --die-after includes the opening "A": with 3, the bytes are "A", byte 1
// and byte 2, so byte 1 is still echoed and byte 2 is not. --cut-reply counts loader replies, not
// ROM echoes, and leaves the first byte. A refused SD2 makes WD2 fail too, as there is no frame to
// write.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"none",
                  {},
                  {{"A", "A"},
                   {"byte 32", std::string(1, '\0')},
                   {"zero 10", std::string(1, '\0')},
                   {"zero 11", ""},
                   {"CS1", "C:0105\r\n>"},
                   {"EFC", ok_reply},
                   {"SA", "SA4153344\r"},
                   {"SD1", ok_reply},
                   {"WD1", ok_reply},
                   {"WD2", ok_reply}},
                  ""},
        FaultCase{"no_a_echo", {"--no-a-echo"}, {{"A", ""}, {"byte 1", ""}, {"CS1", ""}}, ""},
        FaultCase{
            "bad_echo_at", {"--bad-echo-at", "3"}, {{"byte 3", byte3_inverted}, {"byte 4", std::string(1, '\0')}}, ""},
        FaultCase{"no_echo_at", {"--no-echo-at", "3"}, {{"byte 3", ""}, {"byte 4", std::string(1, '\0')}}, ""},
        FaultCase{"no_last_echo",
                  {"--no-last-echo"},
                  {{"byte 31", std::string(1, '\0')}, {"byte 32", ""}, {"zero 1", std::string(1, '\0')}},
                  ""},
        FaultCase{"zero_echoes", {"--zero-echoes", "3"}, {{"zero 3", std::string(1, '\0')}, {"zero 4", ""}}, ""},
        FaultCase{"bad_id", {"--bad-id", "1"}, {{"CS1", "C:0104\r\n>"}, {"CS2", "C:0105\r\n>"}}, ""},
        FaultCase{"refuse_erase",
                  {"--refuse-erase", "C", "--refuse-erase", "H"},
                  {{"EFB", ok_reply}, {"EFC", er_reply}, {"EFH", er_reply}},
                  ""},
        FaultCase{"silent_erase", {"--silent-erase", "G"}, {{"EFE", ok_reply}, {"EFG", ""}, {"EFH", ok_reply}}, ""},
        FaultCase{
            "refuse_frame", {"--refuse-frame", "2"}, {{"SD1", ok_reply}, {"SD2", er_reply}, {"WD2", er_reply}}, ""},
        FaultCase{"bad_wd", {"--bad-wd", "1"}, {{"WD1", er_reply}, {"WD2", ok_reply}}, ""},
        FaultCase{"silent_wd", {"--silent-wd", "2"}, {{"WD1", ok_reply}, {"WD2", ""}}, ""},
        // loader replies: CS1, CS2, nine erases, SA (12th), SD1 (13th)
        FaultCase{"cut_reply",
                  {"--cut-reply", "2", "--cut-reply", "12"},
                  {{"CS1", "C:0105\r\n>"}, {"CS2", "C"}, {"SA", "S"}, {"SD1", ok_reply}},
                  ""},
        FaultCase{"short_replies",
                  {"--short-replies"},
                  {{"CS1", "C:0105\r"}, {"EFA", "OK\r"}, {"SA", "SA4153344\r"}, {"A", "A"}},
                  ""},
        FaultCase{"short_and_bad_id", {"--short-replies", "--bad-id", "1"}, {{"CS1", "C:0104\r"}}, ""},
        FaultCase{"die_after", {"--die-after", "3"}, {{"byte 1", "\xAA"}, {"byte 2", ""}, {"byte 3", ""}}, "byte 2"},
        FaultCase{"die_at_rom_a", {"--die-at-cmd", "rom A"}, {{"A", ""}}, "A"},
        FaultCase{"die_at_loader_start",
                  {"--die-at-cmd", "loader start"},
                  {{"byte 31", std::string(1, '\0')}, {"byte 32", ""}},
                  "byte 32"},
        FaultCase{"die_at_efc", {"--die-at-cmd", "EFC"}, {{"EFB", ok_reply}, {"EFC", ""}, {"EFD", ""}}, "EFC"},
        FaultCase{"die_at_sd", {"--die-at-cmd", "SD"}, {{"SA", "SA4153344\r"}, {"SD1", ""}}, "SD1"},
        FaultCase{"die_at_second_zero", {"--die-at-cmd", "zero-echo 2"}, {{"zero 1", std::string(1, '\0')}}, "zero 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimFaults, CorruptRateFlipsOneBitPerByte) {
    auto replies = [](const std::vector<std::string>& args) {
        // A new simulator for each call starts the random sequence again from its seed, which the
        // comparison of two runs with seed 7 depends on.
        Sim sim(plan_of(args));
        std::string out = sim.send("A");
        return out + sim.send(tiny_table);
    };
    const std::string clean = "A" + std::string(tiny_table.begin(), tiny_table.end());
    EXPECT_EQ(replies({"--corrupt-rate", "0"}), clean);

    const std::string all = replies({"--corrupt-rate", "1", "--seed", "7"});
    // Must hold before the loop, which indexes both strings by the same position.
    ASSERT_EQ(all.size(), clean.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // XOR leaves a one for each bit that differs, so a count of 1 means exactly one flipped
        // bit, and the "A" echo is hit like the table's.
        EXPECT_EQ(__builtin_popcount(static_cast<unsigned char>(all[i] ^ clean[i])), 1) << i;
    }
    EXPECT_EQ(replies({"--corrupt-rate", "1", "--seed", "7"}), all) << "same seed, same bytes";

    const std::string some = replies({"--corrupt-rate", "0.5", "--seed", "3"});
    std::size_t flipped = 0;
    for (std::size_t i = 0; i < some.size(); ++i) flipped += some[i] != clean[i];
    // At a rate of 0.5 the exact number depends on the seed, so the test asks just that some of
    // the 33 bytes are changed and some are not.
    EXPECT_GT(flipped, 0u);
    EXPECT_LT(flipped, some.size());
}

}  // namespace
