// The tests' one builder of image files: boot tables from blocks, ASCII-hex text from data
// bytes, and temporary files holding them. Written from the format, not from the reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct TableBlock {
    std::uint32_t address;  // word address
    Bytes data;             // two bytes a word, low byte first
};

// Preamble (key 0x08AA, reserved words, entry point), a header and the data of each block, and
// the zero word count unless `terminate` is false.
Bytes boot_table(const std::vector<TableBlock>& blocks, std::uint32_t entry = 0x3F7FF6, bool terminate = true);

// STX, lines of `per_line` upper-case hex pairs separated by blanks and ended by `line_end`, ETX.
std::string ascii_hex(const Bytes& data, int per_line = 16, const std::string& line_end = "\r\n");

// n bytes seed, seed + 7, seed + 14, ...
Bytes pattern(std::size_t n, unsigned seed);

// A file under /tmp holding text, removed when the object goes.
class TempImage {
public:
    explicit TempImage(const std::string& text, const char* tag = "image");
    ~TempImage();
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes text to a fresh file under /tmp and returns its path; the caller removes it.
std::string temp_file(const std::string& text, const char* tag);
