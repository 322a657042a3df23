// The checks made before anything is sent: a typed verdict for each way an image is refused,
// the same from the library's check and the tools', and words only from the tools'.
#include "image/image_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image_builder.h"

namespace {

using image::ImageRole;
using image::Verdict;

// One file and the verdict both checks must give for it in the given role.
struct VerdictCase {
    const char* name;
    ImageRole role;
    std::string content;  // the file's text; empty: no file at all
    Verdict verdict;
};

// Each row goes through judge_image and check_image on the same file, so the two can't drift apart
// in their verdicts.
TEST(ImageCheck, EachRefusalHasItsVerdictAndOnlyTheToolsWordIt) {
    const Bytes table = boot_table({{0x3F8000, pattern(40, 3)}});
    // Without the terminating zero word count the table is 22 + 6 + 40 = 68 bytes, so the cuts
    // below fall in the block or its header and not in a terminator.
    const Bytes unterminated = boot_table({{0x3F8000, pattern(40, 3)}}, 0x3F7FF6, false);
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.end() - static_cast<long>(n)); };
    // The order of the checks shows in the rows: the file without ETX has just two data bytes, yet
    // its verdict is no_etx and not short_preamble. With LF line ends no line completes, so no
    // data byte is left and the preamble is short. Cutting 45 of 68 bytes leaves 23, one byte of a
    // header; cutting 5 leaves 35 of the block's 40.
    const VerdictCase cases[] = {
        {"a loader with data", ImageRole::loader, ascii_hex(pattern(5, 1)), Verdict::passes},
        {"a whole firmware table", ImageRole::firmware, ascii_hex(table), Verdict::passes},
        {"no file", ImageRole::loader, "", Verdict::cannot_open},
        {"no ETX", ImageRole::firmware,
         "\x02"
         "AA 08\r\n",
         Verdict::no_etx},
        {"a loader without a data byte", ImageRole::loader, "\x02\r\n\x03", Verdict::no_data_byte},
        {"LF line ends", ImageRole::firmware, ascii_hex(table, 16, "\n"), Verdict::short_preamble},
        {"cut inside a header", ImageRole::firmware, ascii_hex(cut(unterminated, 45)), Verdict::header_cut},
        {"cut inside a block", ImageRole::firmware, ascii_hex(cut(unterminated, 5)), Verdict::block_cut},
    };
    for (const VerdictCase& c : cases) {
        // The empty content is the sign for a missing file, so an existing but empty file can't be
        // a row here.
        const std::string path = c.content.empty() ? "/nonexistent/ostrana.hex" : temp_file(c.content, "verdict");
        image::ImageCheck judged = image::judge_image(path.c_str(), c.role);
        image::ImageCheck checked = image::check_image(path.c_str(), c.role);
        // Removed after both checks have read it, and not in the row that made no file.
        if (!c.content.empty()) std::remove(path.c_str());
        EXPECT_EQ(judged.verdict, c.verdict) << c.name;
        EXPECT_EQ(judged.ok(), c.verdict == Verdict::passes) << c.name;
        EXPECT_EQ(checked.verdict, c.verdict) << c.name;
        EXPECT_TRUE(judged.problem.empty()) << c.name << ": the library's check makes no words";
        EXPECT_EQ(checked.problem.empty(), c.verdict == Verdict::passes) << c.name << ": " << checked.problem;
        // The words must follow from the result alone, so refusal_words on the finished check
        // gives the same text, and an empty one when the image passes.
        EXPECT_EQ(checked.problem, image::refusal_words(checked)) << c.name;
    }
}

TEST(ImageCheck, TheRefusalsGiveTheReasonAUserCanAct) {
    const Bytes table = boot_table({{0x3F8000, pattern(400, 2)}});
    // The table has 22 + 6 + 400 + 2 = 430 bytes. Less 162 that is 268, of which 240 come after
    // the preamble and header: 120 of the block's 200 words, the numbers the message must show.
    Bytes cut(table.begin(), table.end() - 162);
    TempImage cut_file(ascii_hex(cut));
    image::ImageCheck checked = image::check_image(cut_file.path().c_str(), ImageRole::firmware);
    EXPECT_EQ(checked.problem, "the block at 0x3F8000 holds 120 of its 200 words: the file is cut short");
    TempImage lf_file(ascii_hex(table, 16, "\n"));
    checked = image::check_image(lf_file.path().c_str(), ImageRole::firmware);
    // Two parts of the text are looked for instead of the whole: the shortage found and the line
    // end that causes it.
    EXPECT_NE(checked.problem.find("fewer than the 22 of a boot table's preamble"), std::string::npos)
        << checked.problem;
    EXPECT_NE(checked.problem.find("must end in CR"), std::string::npos) << checked.problem;
}

}  // namespace
