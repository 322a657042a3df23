/*
 * Writes small image texts to disk and checks which bytes the reader hands on and how it says the
 * image ended. decode() puts a text into a TempFile, opens it with a FileReader and lets
 * read_image push the bytes into a CollectingSink. The format cases also go through
 * CUpdateJob::count_data_bytes, which must agree with the decoded bytes, and the last tests cover
 * unreadable paths and the digit conversion alone.
 */
#include "update/image_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_reader.h"
#include "update/update_job.h"

namespace {

// Owns its file in /tmp: the destructor removes it, so path() is of use only while the object
// lives.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char pattern[] = "/tmp/ostrana-image-XXXXXX";
        int fd = mkstemp(pattern);
        // mkstemp fills in the X's in the array itself, so the path is copied after the call.
        path_ = pattern;
        if (fd >= 0) {
            ssize_t ignored = write(fd, content.data(), content.size());
            (void)ignored;
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

class CollectingSink : public ImageSink {
public:
    bool token(unsigned char byte) override {
        bytes.push_back(byte);
        return true;
    }
    std::vector<unsigned char> bytes;
};

struct Decoded {
    ImageEnd end;
    std::vector<unsigned char> bytes;
};

Decoded decode(const std::string& content) {
    TempFile file(content);
    FileReader reader;
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(reader.open(file.path()));
    CollectingSink sink;
    ImageEnd end = read_image(reader, sink);
    return {end, sink.bytes};
}

struct FormatCase {
    const char* name;
    std::string content;
    std::vector<unsigned char> bytes;
    ImageEnd end;
};

TEST(ImageReader, FormatCases) {
    // Kept apart from the texts because a hex escape swallows the hex digits after it: "\x0211"
    // would be one character.
    const std::string STX = "\x02", ETX = "\x03";
    // A line's bytes count only once its CR comes, so STX, ETX or the end of the file drops an
    // unfinished line. LF is skipped without parting tokens: "11\n22\r" is the one token "1122",
    // whose first two digits give 0x11.
    const FormatCase cases[] = {
        {"three pairs, CR LF", STX + "00 11 22\r\n" + ETX, {0x00, 0x11, 0x22}, ImageEnd::etx},
        {"a line cut by ETX is dropped", STX + "00 11 22" + ETX, {}, ImageEnd::etx},
        {"one digit takes 0 as its low half", STX + "7\r\n" + ETX, {0x70}, ImageEnd::etx},
        {"lower-case letters are ignored", STX + "0a a0\r\n" + ETX, {0x00, 0x00}, ImageEnd::etx},
        {"blank and empty lines add nothing", STX + "   \r\n\r\n" + ETX, {}, ImageEnd::etx},
        {"a tab does not separate tokens", STX + "00\t11 22\r\n" + ETX, {0x00, 0x22}, ImageEnd::etx},
        {"runs of blanks make no empty tokens", STX + "  7F    0A  \r" + ETX, {0x7F, 0x0A}, ImageEnd::etx},
        {"STX empties the line so far", STX + "11 22" + STX + "33\r\n" + ETX, {0x33}, ImageEnd::etx},
        {"LF alone does not end a line", STX + "11\n22\r" + ETX, {0x11}, ImageEnd::etx},
        {"a lone CR ends a line", STX + "11\r22\r" + ETX, {0x11, 0x22}, ImageEnd::etx},
        {"only the first two characters count", STX + "ABCD 123\r\n" + ETX, {0xAB, 0x12}, ImageEnd::etx},
        {"lines before STX are used", "44\r\n" + STX + "55\r\n" + ETX, {0x44, 0x55}, ImageEnd::etx},
        {"nothing after ETX is read", STX + "01\r\n" + ETX + "02\r\n", {0x01}, ImageEnd::etx},
        {"the end of the file without ETX", STX + "01\r\n02", {0x01}, ImageEnd::unterminated},
        {"an empty file", "", {}, ImageEnd::unterminated},
        {"other bytes are ignored", STX + "0\x80" "1 x2G\r\n" + ETX, {0x01, 0x20}, ImageEnd::etx},
    };
    for (const FormatCase& c : cases) {
        Decoded d = decode(c.content);
        EXPECT_EQ(d.bytes, c.bytes) << c.name;
        EXPECT_EQ(d.end, c.end) << c.name;
        // A second file, as the one in decode() is already removed. Unterminated images are
        // counted too: "01\r\n02" without ETX gives 1.
        TempFile file(c.content);
        EXPECT_EQ(CUpdateJob::count_data_bytes(file.path()), static_cast<int>(c.bytes.size())) << c.name;
    }
}

TEST(ImageReader, LongLinesAreReadWhole) {
    for (int tokens : {33, 34, 5000}) {  // 33 tokens: 98 characters; 34: just over 99
        std::string line;
        std::vector<unsigned char> expected;
        // The values wrap after 0xFF, so token 256 is "00" again.
        for (int i = 0; i < tokens; ++i) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", i & 0xFF);
            line += pair;
            expected.push_back(static_cast<unsigned char>(i & 0xFF));
        }
        Decoded d = decode("\x02" + line + "\r\n\x03");
        EXPECT_EQ(d.bytes, expected) << tokens;
    }
}

TEST(ImageReader, FilesThatCannotBeRead) {
    // A count of 0 also fits an image without data; the scan's opened flag tells the two apart.
    EXPECT_EQ(CUpdateJob::count_data_bytes("/nonexistent/ostrana.hex"), 0);
    ImageScan missing = scan_image("/nonexistent/ostrana.hex");
    EXPECT_FALSE(missing.opened);
    ImageScan directory = scan_image("/tmp");  // opens, but every read fails
    EXPECT_FALSE(directory.whole);
    EXPECT_EQ(directory.data_bytes, 0u);
    TempFile whole("\x02" "01 02\r\n\x03");
    ImageScan scan = scan_image(whole.path());
    EXPECT_TRUE(scan.opened && scan.whole);
    EXPECT_EQ(scan.data_bytes, 2u);
}

// Here a character that is no upper-case hex digit keeps its place as 0, so "G1" gives 0x01. The
// reader drops it before pairing: "x2G" becomes "2" and gives 0x20.
TEST(ImageReader, HexPairToByte) {
    struct Case {
        const char* token;
        int byte;
    } cases[] = {{"7F", 0x7F}, {"0A", 0x0A}, {"7", 0x70}, {"A", 0xA0}, {"ABCD", 0xAB},
                 {"123", 0x12}, {"FF", 0xFF}, {"00", 0x00}, {"a0", 0x00}, {"G1", 0x01}};
    for (const Case& c : cases) EXPECT_EQ(CUpdateJob::hex_pair_to_byte(c.token), c.byte) << c.token;
}

}  // namespace
