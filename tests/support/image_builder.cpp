/*
 * Turns blocks and plain bytes into the two forms of an image, binary boot table and framed hex
 * text, and puts text on disk. The builders work purely in memory and share no state; only the
 * temporary file touches the system, and TempImage ties that file's removal to its own lifetime.
 */
#include "image_builder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {
// Entry 0x3F7FF6 goes out as 3F 00 F6 7F.
void put_long(Bytes& t, std::uint32_t v) {
    // high word first, each word low byte first
    for (int shift : {16, 24, 0, 8}) t.push_back(static_cast<unsigned char>(v >> shift));
}
}  // namespace

Bytes boot_table(const std::vector<TableBlock>& blocks, std::uint32_t entry, bool terminate) {
    Bytes t = {0xAA, 0x08};
    // Two key bytes and 16 zero bytes, so the entry point starts at offset 18 and the first block
    // at 22.
    t.resize(18, 0);
    put_long(t, entry);
    for (const TableBlock& b : blocks) {
        std::size_t words = b.data.size() / 2;
        t.push_back(static_cast<unsigned char>(words));
        t.push_back(static_cast<unsigned char>(words >> 8));
        put_long(t, b.address);
        t.insert(t.end(), b.data.begin(), b.data.end());
    }
    if (terminate) t.insert(t.end(), {0, 0});
    return t;
}

std::string ascii_hex(const Bytes& data, int per_line, const std::string& line_end) {
    std::string text = "\x02";
    for (std::size_t i = 0; i < data.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        text += pair;
        // The last byte gets line_end even on a part-filled line, and no blank. per_line must not
        // be 0, as it is a divisor.
        text += ((i + 1) % per_line == 0 || i + 1 == data.size()) ? line_end : " ";
    }
    return text + "\x03";
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
    return b;
}

std::string temp_file(const std::string& text, const char* tag) {
    std::string path = std::string("/tmp/ostrana-test-") + tag + "-XXXXXX";
    // mkstemp replaces the X's in place, so path holds the real name afterwards.
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t k = ::write(fd, text.data() + done, text.size() - done);
        if (k <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(k);
    }
    ::close(fd);
    return path;
}

TempImage::TempImage(const std::string& text, const char* tag) : path_(temp_file(text, tag)) {}
TempImage::~TempImage() { unlink(path_.c_str()); }
