// A boot table as the ROM boot loader takes it, byte by byte: where it ends, whether its key is
// right, and a digest of its bytes, by which the simulated ROM knows the loaders it runs.
#pragma once

#include <cstdint>
#include <string>

class TableWalk {
public:
    enum class Step { more, bad_key, end };

    // One more byte of the table; bad_key once the key word is not 0x08AA, end at the zero word
    // count. Bytes after either are not to be given.
    Step take(std::uint8_t b);

    long bytes() const { return bytes_; }
    std::uint16_t key() const { return key_; }
    // FNV-1a over the bytes taken: a name for a table, not a defence against a forged one.
    std::uint64_t digest() const { return digest_; }

private:
    long bytes_ = 0;
    int part_ = 0;  // 0 preamble, 1 count lo, 2 count hi, 3 address, 4 data
    long part_left_ = 22;
    std::uint16_t key_ = 0;
    std::uint16_t block_words_ = 0;
    std::uint64_t digest_ = 0xCBF29CE484222325ull;
};

// The digest of samples/loader.hex's table: the loader this simulator always runs.
constexpr std::uint64_t sample_loader_digest = 0xCA11526E717B7B84ull;

// Reads a loader image (the ASCII-hex text: pairs between STX and ETX, lines ended by CR) and
// walks its data bytes as a boot table. false with the reason when the file cannot be read, has
// no ETX, or holds no whole boot table.
bool loader_file_digest(const std::string& path, std::uint64_t& digest, std::string& error);
