/*
 * Checks whether a flash holds what an image asks for by turning both into maps from byte position
 * to value. The image's blocks and the lines of a text dump are first brought into the same
 * ImageBlock form. compare_flash then spreads each list into a map and looks up each map's keys in
 * the other, which finds missing, differing and surplus bytes. How the bytes were cut into blocks,
 * and in which order, therefore makes no difference.
 */
#include "flash_compare.h"
#include "term_text.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace cli {

namespace {

// byte key: word address * 2 + 0 for the low byte, + 1 for the high byte
using ByteMap = std::map<unsigned long long, unsigned char>;

// The address is widened before it is doubled, since twice a large 32-bit word address would not
// fit in 32 bits. Address 0x100 with i = 3 gives key 0x203, the high byte of word 0x101. Where
// blocks overlap, the later one wins.
void add_block(ByteMap& m, const ImageBlock& b) {
    for (size_t i = 0; i < b.data.size(); ++i) m[static_cast<unsigned long long>(b.address) * 2 + i] = b.data[i];
}

// Undoes the key: 0x203 / 2 is word 0x101, and the remainder 1 names the high byte.
std::string where(unsigned long long key) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "word 0x%06llX %s byte", key / 2, key % 2 ? "high" : "low");
    return buf;
}
}  // namespace

std::vector<ImageBlock> image_blocks(const image::ImageCheck& image) {
    std::vector<ImageBlock> blocks;
    for (const image::BootBlock& b : image::list_blocks(image.data)) {
        auto first = image.data.begin() + static_cast<long>(b.data_start());
        // The held bytes are copied out, so the blocks stay valid after the image is gone.
        blocks.push_back({b.address, std::vector<unsigned char>(first, first + static_cast<long>(b.held))});
    }
    return blocks;
}

// Empty text is a valid dump with no runs. On a bad line the runs read before it stay in the
// vector, so callers must go by the return value. Words after the second one on a line are
// ignored.
bool parse_flash_dump(const std::string& text, std::vector<ImageBlock>& runs, std::string& why) {
    runs.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string address, bytes;
        fields >> address >> bytes;
        ImageBlock run;
        // Eight characters, all hex digits, are what lets stoul below run without throwing and
        // makes its value fit in 32 bits. An odd number of byte digits is refused, so bytes[i + 1]
        // exists for each pair.
        bool ok = address.size() == 8 && !bytes.empty() && bytes.size() % 2 == 0;
        for (char c : address) ok = ok && hex_value(c) >= 0;
        if (ok) run.address = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
        for (size_t i = 0; ok && i < bytes.size(); i += 2) {
            int hi = hex_value(bytes[i]), lo = hex_value(bytes[i + 1]);
            ok = hi >= 0 && lo >= 0;
            // "4F" becomes 4 * 16 + 15 = 79. A bad pair also gets here, but it clears ok, which
            // ends the loop and drops the whole run.
            run.data.push_back(static_cast<unsigned char>(hi * 16 + lo));
        }
        if (!ok) {
            why = "line " + std::to_string(number) + " of the flash dump is not \"ADDRESS BYTES\"";
            return false;
        }
        runs.push_back(std::move(run));
    }
    return true;
}

FlashComparison compare_flash(const std::vector<ImageBlock>& expected, const std::vector<ImageBlock>& written,
                              size_t max_differences) {
    FlashComparison c;
    ByteMap want, have;
    for (const auto& b : expected) add_block(want, b);
    for (const auto& b : written) add_block(have, b);
    c.blocks = expected.size();
    c.bytes = want.size();
    size_t count = 0;
    // Counts every difference but keeps only the first max_differences texts, so the verdict does
    // not depend on how many are shown.
    auto note = [&](const std::string& s) {
        if (count++ < max_differences) c.differences.push_back(s);
    };
    char buf[128];
    // The map is ordered by key, so the differences come out by rising address.
    for (const auto& [key, value] : want) {
        auto it = have.find(key);
        if (it == have.end()) {
            // The comma expression first fills buf and then yields it as the text to append.
            note(where(key) + ": not written (the image has " + (std::snprintf(buf, sizeof buf, "%02X", value), buf) +
                 ")");
        } else if (it->second != value) {
            std::snprintf(buf, sizeof buf, ": the image has %02X, the flash %02X", value, it->second);
            note(where(key) + buf);
        }
    }
    // The second pass looks only for bytes the image lacks; differing values were noted in the
    // first, so no byte is counted twice.
    for (const auto& [key, value] : have) {
        if (!want.count(key)) {
            std::snprintf(buf, sizeof buf, ": written (%02X) but not in the image", value);
            note(where(key) + buf);
        }
    }
    // With 11 differences and a limit of 8, the list holds eight texts and then "... 3 more".
    if (count > max_differences) c.differences.push_back("... " + std::to_string(count - max_differences) + " more");
    c.same = count == 0;
    return c;
}

}  // namespace cli
