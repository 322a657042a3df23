/*
 * Turns the text of an image file into bytes and then into the entry point and blocks that its
 * boot table describes. load_image_file reads the whole file, hands the text to parse_ascii_hex
 * and gives the resulting bytes to parse_boot_table, so a text without ETX fails before the table
 * is looked at. Both parsers clear their own output first, and a failed one may leave what it had
 * gathered up to that point.
 */
#include "image_file.h"

#include <fstream>
#include <sstream>

namespace cli {

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int nibble(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
}  // namespace

bool parse_ascii_hex(const std::string& text, std::vector<unsigned char>& out) {
    out.clear();
    std::vector<unsigned char> line;
    std::string token;
    auto end_token = [&]() {
        if (token.empty()) return;
        int high = nibble(token[0]);
        // The first digit is the high nibble, so a lone "7" gives 0x70; digits after the second
        // are ignored.
        int low = token.size() > 1 ? nibble(token[1]) : 0;
        line.push_back(static_cast<unsigned char>(high * 16 + low));
        token.clear();
    };
    for (char c : text) {
        if (c == 0x03) return true;  // a line cut by ETX is dropped
        if (is_hex(c)) {
            token += c;
        } else if (c == ' ') {
            end_token();
        } else if (c == 0x02) {
            line.clear();
            token.clear();
        } else if (c == '\r') {
            end_token();
            // Bytes reach out only here, so an STX or ETX before the CR discards the line gathered
            // so far.
            out.insert(out.end(), line.begin(), line.end());
            line.clear();
        }
    }
    return false;
}

bool parse_boot_table(const std::vector<unsigned char>& b, ImageFile& image, std::string& why) {
    // Low byte first: 0x34 0x12 reads as 0x1234. It checks no bounds, so the size tests must come
    // before it.
    auto word = [&](size_t i) -> std::uint32_t { return b[i] | (static_cast<std::uint32_t>(b[i + 1]) << 8); };
    image.blocks.clear();
    if (b.size() < 22) {
        why = "shorter than the boot table's 22-byte preamble";
        return false;
    }
    // Addresses come high word first, unlike the bytes within a word.
    image.entry_point = (word(18) << 16) | word(20);
    size_t i = 22;
    for (;;) {
        if (i + 2 > b.size()) {
            why = "the boot table has no terminating zero word count";
            return false;
        }
        std::uint32_t words = word(i);
        if (words == 0) return true;
        if (i + 6 > b.size()) {
            why = "a block header is cut short";
            return false;
        }
        ImageBlock block;
        block.address = (word(i + 2) << 16) | word(i + 4);
        // The count is in 16-bit words: at i = 22 with 3 words, data runs from 28 up to 34, where
        // the next header starts.
        size_t start = i + 6, end = start + 2 * static_cast<size_t>(words);
        if (end > b.size()) {
            why = "a block is cut short";
            return false;
        }
        block.data.assign(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
        image.blocks.push_back(std::move(block));
        i = end;
    }
}

bool load_image_file(const std::string& path, ImageFile& image, std::string& why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "cannot open " + path;
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    if (!parse_ascii_hex(s.str(), image.bytes)) {
        why = path + " is not a whole image (no ETX)";
        return false;
    }
    std::string reason;
    if (!parse_boot_table(image.bytes, image, reason)) {
        why = path + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace cli
