// Reading an ASCII-hex image the way the library does, and its boot table, so the host can
// check the files before a single byte goes out and verify a simulated flash afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct ImageBlock {
    std::uint32_t address = 0;  // word address
    std::vector<unsigned char> data;
};

struct ImageFile {
    std::vector<unsigned char> bytes;  // the data bytes, as the library counts them
    std::uint32_t entry_point = 0;
    std::vector<ImageBlock> blocks;
};

// The data bytes of ASCII-hex text (only CR ends a line, blanks separate tokens, ETX ends);
// false when the text has no ETX.
bool parse_ascii_hex(const std::string& text, std::vector<unsigned char>& out);

// The blocks of a boot table; false with a reason when it is cut short.
bool parse_boot_table(const std::vector<unsigned char>& bytes, ImageFile& image, std::string& why);

// Reads and checks an image file; false with a reason ("cannot open ...", "no ETX", ...).
bool load_image_file(const std::string& path, ImageFile& image, std::string& why);

}  // namespace cli
