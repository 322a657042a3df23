/*
 * Exercises two stages that follow each other when an image is loaded: turning ASCII hex text into
 * data bytes, and walking those bytes as a boot table. The text cases go through a temporary file
 * and compare both the decoded bytes and the reason reading ended, while the size limit is tried
 * on the decoder directly. The table cases start from one well-formed table and cut or extend it
 * by a few bytes, so each expected ending follows from how many bytes remain. No state is shared
 * between tests.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/boot_table_parse.h"
#include "image_builder.h"
#include "update/update_job.h"

namespace {

using image::ReadStatus;

// The temporary file object lives until the result has been built, so it spans the whole read.
image::ReadResult decode(const std::string& content) {
    TempImage file(content);
    return image::read_image_file(file.path().c_str());
}

struct FormatCase {
    const char* name;
    std::string content;
    std::vector<unsigned char> bytes;
    ReadStatus end;
};

TEST(ImageReader, FormatCases) {
    const std::string STX = "\x02", ETX = "\x03";
    // Only a CR commits a line, which is why bytes not followed by one are missing from the
    // expected data. Ignored characters vanish before tokens are formed: "00\t11 22" becomes the
    // tokens 0011 and 22, giving 00 and 22. In the last case the literal is split because the
    // escape \x80 would otherwise take the following 1 as a further hex digit.
    const FormatCase cases[] = {
        {"three pairs, CR LF", STX + "00 11 22\r\n" + ETX, {0x00, 0x11, 0x22}, ReadStatus::ok},
        {"a line cut by ETX is dropped", STX + "00 11 22" + ETX, {}, ReadStatus::ok},
        {"one digit takes 0 as its low half", STX + "7\r\n" + ETX, {0x70}, ReadStatus::ok},
        {"lower-case letters are ignored", STX + "0a a0\r\n" + ETX, {0x00, 0x00}, ReadStatus::ok},
        {"blank and empty lines add nothing", STX + "   \r\n\r\n" + ETX, {}, ReadStatus::ok},
        {"a tab does not separate tokens", STX + "00\t11 22\r\n" + ETX, {0x00, 0x22}, ReadStatus::ok},
        {"runs of blanks make no empty tokens", STX + "  7F    0A  \r" + ETX, {0x7F, 0x0A}, ReadStatus::ok},
        {"STX empties the line so far", STX + "11 22" + STX + "33\r\n" + ETX, {0x33}, ReadStatus::ok},
        {"LF alone does not end a line", STX + "11\n22\r" + ETX, {0x11}, ReadStatus::ok},
        {"a lone CR ends a line", STX + "11\r22\r" + ETX, {0x11, 0x22}, ReadStatus::ok},
        {"only the first two characters count", STX + "ABCD 123\r\n" + ETX, {0xAB, 0x12}, ReadStatus::ok},
        {"lines before STX are used", "44\r\n" + STX + "55\r\n" + ETX, {0x44, 0x55}, ReadStatus::ok},
        {"nothing after ETX is read", STX + "01\r\n" + ETX + "02\r\n", {0x01}, ReadStatus::ok},
        {"the end of the file without ETX", STX + "01\r\n02", {0x01}, ReadStatus::no_etx},
        {"an empty file", "", {}, ReadStatus::no_etx},
        {"other bytes are ignored",
         STX +
             "0\x80"
             "1 x2G\r\n" +
             ETX,
         {0x01, 0x20},
         ReadStatus::ok},
    };
    for (const FormatCase& c : cases) {
        image::ReadResult d = decode(c.content);
        EXPECT_EQ(d.data, c.bytes) << c.name;
        EXPECT_EQ(d.status, c.end) << c.name;
        TempImage file(c.content);
        // The count has to agree with the reader even when ETX is missing: "01\r\n02" counts as 1,
        // since the unfinished line adds nothing.
        EXPECT_EQ(CUpdateJob::count_data_bytes(file.path().c_str()), static_cast<int>(c.bytes.size())) << c.name;
    }
}

TEST(ImageReader, LongLinesAreReadWhole) {
    for (int tokens : {33, 34, 5000}) {  // 33 tokens: 98 characters; 34: just over 99
        std::string line;
        std::vector<unsigned char> expected;
        for (int i = 0; i < tokens; ++i) {
            char pair[4];
            // Two digits, a blank and the terminator fill the four chars exactly; the mask keeps
            // it at two digits once i passes 255.
            std::snprintf(pair, sizeof pair, "%02X ", i & 0xFF);
            line += pair;
            expected.push_back(static_cast<unsigned char>(i & 0xFF));
        }
        image::ReadResult d = decode("\x02" + line + "\r\n\x03");
        EXPECT_EQ(d.data, expected) << tokens;
    }
}

TEST(ImageReader, FilesThatCannotBeRead) {
    // A file that cannot be opened counts as 0 bytes, the same answer as for an empty one, so the
    // count alone cannot tell them apart.
    EXPECT_EQ(CUpdateJob::count_data_bytes("/nonexistent/ostrana.hex"), 0);
    EXPECT_EQ(image::read_image_file("/nonexistent/ostrana.hex").status, ReadStatus::cannot_open);
    EXPECT_EQ(image::read_image_file("/tmp").status, ReadStatus::cannot_open);  // not a regular file
    EXPECT_EQ(image::read_image_file(nullptr).status, ReadStatus::cannot_open);
}

// More than 64 MiB of data bytes is refused as soon as a line takes the data past it; a line
// that never completes costs no more than the limit and is dropped at ETX as usual.
TEST(ImageReader, TheDataAreBoundedBy64MiB) {
    EXPECT_EQ(image::max_data_bytes, std::size_t{64} << 20);
    const std::size_t limit = 1000;  // the same rule with a smaller limit
    image::Decoder full(limit);
    // Each '7' and blank makes one byte, so the CR commits exactly 1000 bytes, which is still
    // allowed. The next short line brings the total to 1001 and trips the limit.
    for (std::size_t i = 0; i < limit; ++i) full.feed('7'), full.feed(' ');
    full.feed('\r');
    EXPECT_FALSE(full.too_large());
    full.feed('7');
    full.feed('\r');
    EXPECT_TRUE(full.too_large());

    image::Decoder open_line(limit);
    for (std::size_t i = 0; i < limit + 10; ++i) open_line.feed('7'), open_line.feed(' ');
    // Feeding ETX returns false, the sign that no more input is wanted. The 1010 pending tokens
    // were never committed by a CR, so they neither count as too large nor appear in the data.
    EXPECT_FALSE(open_line.feed(0x03));
    EXPECT_FALSE(open_line.too_large());
    EXPECT_TRUE(open_line.take().empty());
}

TEST(ImageReader, AStopEndsTheReading) {
    TempImage file(ascii_hex(pattern(300000, 1)));
    int asked = 0;
    // The callback answers false twice and true the third time. A count of exactly 3 shows that
    // the reader does not ask again after being told to stop; the image must be long enough for
    // three questions.
    image::ReadResult r = image::read_image_file(file.path().c_str(), [&] { return ++asked > 2; });
    EXPECT_EQ(r.status, ReadStatus::stopped);
    EXPECT_EQ(asked, 3);
}

TEST(ImageReader, HexPairToByte) {
    struct Case {
        const char* token;
        int byte;
    } cases[] = {{"7F", 0x7F},  {"0A", 0x0A}, {"7", 0x70},  {"A", 0xA0},  {"ABCD", 0xAB},
                 {"123", 0x12}, {"FF", 0xFF}, {"00", 0x00}, {"a0", 0x00}, {"G1", 0x01}};
    // Here a character that is no upper-case hex digit counts as 0 but keeps its place, so "G1"
    // gives 0x01. The file reader instead drops such characters first, so "x2G" in a file gives
    // 0x20.
    for (const Case& c : cases) EXPECT_EQ(image::hex_pair_to_byte(c.token), c.byte) << c.token;
}

struct TableCase {
    const char* name;
    Bytes data;
    image::TableEnd end;
    std::size_t blocks;
};

TEST(BootTable, EndsAndBlocks) {
    // Sizes behind the cuts below: 22 bytes of preamble, 6 + 32 for the first block, 6 + 2 for the
    // second and 2 for the zero word count make 70. The unterminated table is 22 + 38 = 60 bytes,
    // so cutting 37 leaves one header byte and cutting 33 leaves five.
    const Bytes two = boot_table({{0x3F8000, pattern(32, 1)}, {0x12345678, pattern(2, 2)}}, 0xA1B2C3D4);
    const Bytes unterminated = boot_table({{0x3F8000, pattern(32, 1)}}, 0x3F7FF6, false);
    auto cut = [](Bytes b, std::size_t n) { return Bytes(b.begin(), b.end() - static_cast<long>(n)); };
    Bytes trailing = two;
    // These bytes look like the start of a two-word block; a walk that ran past the zero word
    // count would report a third block.
    trailing.insert(trailing.end(), {2, 0, 0, 0, 0, 0x80, 1, 2});
    Bytes nonzero_tail = cut(two, 2);
    nonzero_tail.push_back(1);
    Bytes zero_then_more = cut(two, 2);
    // Word counts are stored low byte first, so 0, 1 reads as 256 words, not as the end, and the
    // header then breaks off after three bytes.
    zero_then_more.insert(zero_then_more.end(), {0, 1, 0});
    const TableCase cases[] = {
        {"two blocks", two, image::TableEnd::terminated, 2},
        {"bytes after the zero word count", trailing, image::TableEnd::terminated, 2},
        {"no zero word count, ending where a header would begin", unterminated, image::TableEnd::at_boundary, 1},
        {"the preamble alone", Bytes(22, 0), image::TableEnd::at_boundary, 0},
        {"no block", boot_table({}), image::TableEnd::terminated, 0},
        {"21 bytes", Bytes(21, 0), image::TableEnd::short_preamble, 0},
        {"one byte of a header", cut(unterminated, 37), image::TableEnd::header_cut, 0},
        {"five bytes of a header", cut(unterminated, 33), image::TableEnd::header_cut, 0},
        {"a zero word count cut to its first byte", cut(two, 1), image::TableEnd::terminated, 2},
        {"a non-zero byte where the word count would stand", nonzero_tail, image::TableEnd::header_cut, 2},
        {"a header cut short after a zero byte", zero_then_more, image::TableEnd::header_cut, 2},
        {"cut inside a block", cut(unterminated, 5), image::TableEnd::block_cut, 1},
    };
    for (const TableCase& c : cases) {
        image::BootTable t = image::parse_boot_table(c.data);
        EXPECT_EQ(t.end, c.end) << c.name;
        EXPECT_EQ(t.block_count, c.blocks) << c.name;
        // The listing must find as many blocks as the parser counts, including one whose data is
        // cut short.
        EXPECT_EQ(image::list_blocks(c.data).size(), c.blocks) << c.name;
    }
    image::BootTable t = image::parse_boot_table(trailing);
    EXPECT_EQ(t.entry_point, 0xA1B2C3D4u);
    EXPECT_EQ(t.key, 0x08AA);
    // The end index lies just past the zero word count, at 70, and leaves out the trailing bytes.
    EXPECT_EQ(t.end_index, two.size());
    std::vector<image::BootBlock> blocks = image::list_blocks(trailing);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].address, 0x12345678u);
    EXPECT_EQ(blocks[1].words, 1u);
    EXPECT_EQ(blocks[1].data_start(), 22u + 6 + 32 + 6);
    EXPECT_EQ(t.last.header, blocks[1].header);
    std::vector<image::BootBlock> in_cut = image::list_blocks(cut(unterminated, 5));
    ASSERT_EQ(in_cut.size(), 1u);
    // The cut table has 55 bytes and the block's data starts at 28, so 27 of its 32 bytes are
    // held.
    EXPECT_EQ(in_cut[0].held, 27u);
    EXPECT_EQ(image::parse_boot_table(cut(unterminated, 5)).last.held, 27u);
    std::size_t visited = 0;  // a visit that answers false ends the walk
    // The first visit raises the counter to 1 and answers false, so the second block is not
    // visited.
    image::for_each_block(trailing.data(), trailing.size(), [&](const image::BootBlock&) { return ++visited < 1; });
    EXPECT_EQ(visited, 1u);
}

}  // namespace
