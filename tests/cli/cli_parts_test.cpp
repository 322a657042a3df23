// The host's words for every state and result, its exit codes, and the pieces without a port.
#include <gtest/gtest.h>

#include "args.h"
#include "flash_compare.h"
#include "ostrana.h"
#include "progress.h"
#include "term_text.h"
#include "words.h"

using namespace cli;

TEST(Words, EveryStateHasItsOwnWords) {
    struct Case { int state; const char* words; };
    const Case cases[] = {
        {0, "idle: no update has run"},
        {1, "phase 1: sending the loader to the ROM boot loader"},
        {2, "phase 2: identifying the loader"},
        {3, "phase 3: erasing the flash sectors"},
        {4, "phase 4: programming the firmware"},
        {5, "the update is complete"},
        {-1, "phase 1 failed: the loader did not get through"},
        {-2, "phase 2 failed: the loader was not identified"},
        {-3, "phase 3 failed: the flash was not erased"},
        {-4, "phase 4 failed: the firmware was not programmed"},
        {6, "unknown state 6"},
        {-5, "unknown state -5"},
    };
    for (const auto& c : cases) EXPECT_EQ(state_words(c.state), c.words) << c.state;
}

TEST(Words, EveryResultHasItsOwnWords) {
    struct Case { int result; const char* words; };
    const Case cases[] = {
        {1, "the update completed"},
        {0, "no result"},
        {-1, "an image file cannot be opened, or is not a whole image"},
        {-2, "the port is not open"},
        {-4, "the ROM boot loader did not echo the opening \"A\""},
        {-5, "a loader byte came back wrong"},
        {-6, "a data block was refused, or \"WD\" was not answered \"OK\""},
        {-7, "stopped by the host"},
        {-3, "unknown result -3"},
        {2, "unknown result 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_words(c.result), c.words) << c.result;
}

TEST(Words, FinalLinesAndExitCodes) {
    struct Case { int state, result; const char* line; int exit; };
    const Case cases[] = {
        {5, 1, "update complete", 0},
        {-1, -1, "phase 1 failed: an image file cannot be opened, or is not a whole image (-1)", 3},
        {-4, -1, "phase 4 failed: an image file cannot be opened, or is not a whole image (-1)", 3},
        {1, -2, "the port is not open (-2)", 2},
        {-1, -4, "phase 1 failed: the ROM boot loader did not echo the opening \"A\" (-4)", 4},
        {-1, -5, "phase 1 failed: a loader byte came back wrong (-5)", 4},
        {-2, 0, "phase 2 failed: the loader did not identify itself as \"C:0105\" in 5 tries", 5},
        {-3, 0, "phase 3 failed: the erase of a flash sector was not answered \"OK\"", 6},
        {-4, -6, "phase 4 failed: a data block was refused, or \"WD\" was not answered \"OK\" (-6)", 7},
        {-1, -7, "stopped by the host in phase 1 (-7)", 8},
        {-3, -7, "stopped by the host in phase 3 (-7)", 8},
        {-4, -7, "stopped by the host in phase 4 (-7)", 8},
        {5, 0, "the update ended in state 5 (the update is complete) with result 0 (no result)", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(final_message(c.state, c.result), c.line) << c.state << "/" << c.result;
        EXPECT_EQ(exit_code_for(c.state, c.result), c.exit) << c.state << "/" << c.result;
    }
}

TEST(Words, FinalStates) {
    for (int s : {5, -1, -2, -3, -4}) EXPECT_TRUE(is_final_state(s)) << s;
    for (int s : {0, 1, 2, 3, 4, -5, 6}) EXPECT_FALSE(is_final_state(s)) << s;
    EXPECT_STREQ(phase_name(-3), "erase");
    EXPECT_STREQ(phase_name(4), "program");
    EXPECT_STREQ(phase_name(5), "");
}

TEST(Progress, LineShowsBytesWhereTheImageSizeIsKnown) {
    ByteTotals t{1594, 4132};
    EXPECT_EQ(progress_line(1, 59, 1.05, t, 0), "phase 1/4 loader    59%  940/1594 bytes  1.1 s");
    EXPECT_EQ(progress_line(3, 60, 2.2, t, 10), "phase 3/4 erase    [######----]  60%  2.2 s");
    EXPECT_EQ(progress_line(4, 100, 0, t, 4), "phase 4/4 program  [####] 100%  4132/4132 bytes  0.0 s");
    EXPECT_EQ(progress_line(4, 150, 0, ByteTotals{}, 0), "phase 4/4 program  100%  0.0 s");
}

TEST(Progress, ReportLinesRoundTrip) {
    ReportLine p = parse_report_line(report_progress_line(3, 42, 1.25));
    EXPECT_EQ(p.kind, ReportLine::progress);
    EXPECT_EQ(p.state, 3);
    EXPECT_EQ(p.value, 42);
    EXPECT_DOUBLE_EQ(p.seconds, 1.25);
    ReportLine f = parse_report_line(report_final_line(-1, -4, 0.5));
    EXPECT_EQ(f.kind, ReportLine::final_line);
    EXPECT_EQ(f.state, -1);
    EXPECT_EQ(f.value, -4);
    ReportLine m = parse_report_line("ostrana flash: cannot open COM3");
    EXPECT_EQ(m.kind, ReportLine::message);
    EXPECT_EQ(m.text, "ostrana flash: cannot open COM3");
    EXPECT_EQ(parse_report_line("@progress 1 x").kind, ReportLine::message);
}

TEST(TermText, EscapesAndHex) {
    std::vector<unsigned char> out;
    std::string why;
    ASSERT_TRUE(unescape_text("CS\\r\\x00\\\\\\n", out, why));
    EXPECT_EQ(out, (std::vector<unsigned char>{'C', 'S', 0x0D, 0x00, '\\', 0x0A}));
    for (const char* bad : {"A\\", "\\q", "\\x4", "\\xG0"}) EXPECT_FALSE(unescape_text(bad, out, why)) << bad;
    ASSERT_TRUE(parse_hex_bytes(" 41 0d  FF", out, why));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x41, 0x0D, 0xFF}));
    for (const char* bad : {"4", "410D", "41 0G", "41,0D"}) EXPECT_FALSE(parse_hex_bytes(bad, out, why)) << bad;
    const unsigned char reply[] = {'O', 'K', 0x0D, 0x0A, '>', 0x01, '"'};
    EXPECT_EQ(hex_text(reply, 5), "4F 4B 0D 0A 3E");
    EXPECT_EQ(escaped_text(reply, sizeof reply), "OK\\r\\n>\\x01\\\"");
}

TEST(FlashCompare, FindsMissingWrongAndExtraBytes) {
    std::vector<ImageBlock> runs;
    std::string why;
    ASSERT_TRUE(parse_flash_dump("003F4000 01020304\n003E0000 AABB\n", runs, why)) << why;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].address, 0x3F4000u);
    for (const char* bad : {"3F4000 0102\n", "003F4000 010\n", "003F4000\n", "003F40G0 01\n"})
        EXPECT_FALSE(parse_flash_dump(bad, runs, why)) << bad;

    // two image blocks written as one contiguous run match
    std::vector<ImageBlock> image = {{0x3F4000, {1, 2}}, {0x3F4001, {3, 4}}};
    FlashComparison same = compare_flash(image, {{0x3F4000, {1, 2, 3, 4}}});
    EXPECT_TRUE(same.same);
    EXPECT_EQ(same.blocks, 2u);
    EXPECT_EQ(same.bytes, 4u);

    FlashComparison diff = compare_flash(image, {{0x3F4000, {1, 9, 3}}, {0x3F5000, {7, 7}}});
    EXPECT_FALSE(diff.same);
    ASSERT_EQ(diff.differences.size(), 4u);
    EXPECT_EQ(diff.differences[0], "word 0x3F4000 high byte: the image has 02, the flash 09");
    EXPECT_EQ(diff.differences[1], "word 0x3F4001 high byte: not written (the image has 04)");
    EXPECT_EQ(diff.differences[2], "word 0x3F5000 low byte: written (07) but not in the image");
}

TEST(Args, OptionsValuesAndPositionals) {
    const char* argv[] = {"flash", "--port=1", "--baud", "9600", "a.hex", "--", "--b.hex"};
    Args a;
    ASSERT_TRUE(a.parse(7, const_cast<char**>(argv), 1, {{"--port", true}, {"--baud", true}}));
    EXPECT_EQ(a.get("--port"), "1");
    EXPECT_EQ(a.get("--baud"), "9600");
    EXPECT_EQ(a.positionals(), (std::vector<std::string>{"a.hex", "--b.hex"}));
    const char* twice[] = {"x", "--port", "1", "--port", "2"};
    Args b;
    EXPECT_FALSE(b.parse(5, const_cast<char**>(twice), 1, {{"--port", true}}));
    const char* missing[] = {"x", "--port"};
    Args c;
    EXPECT_FALSE(c.parse(2, const_cast<char**>(missing), 1, {{"--port", true}}));
    long n = 0;
    EXPECT_TRUE(parse_int("255", 1, 255, n));
    EXPECT_FALSE(parse_int("256", 1, 255, n));
    EXPECT_FALSE(parse_int("-1", 1, 255, n));
    EXPECT_FALSE(parse_int("1x", 1, 255, n));
}
