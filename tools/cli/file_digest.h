// A file's size and SHA-256, so that a production record says which image went onto which
// controller (the same digest as `sha256sum FILE`).
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct FileDigest {
    bool read = false;  // false: the file could not be read whole
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

FileDigest digest_of_file(const std::string& path);

// The SHA-256 of bytes, as 64 lower-case hex digits.
std::string sha256_hex(const unsigned char* data, std::size_t n);

}  // namespace cli
