/*
 * Computes SHA-256 digests, of bytes in memory or of a file read in 64 KiB pieces. Both public
 * functions feed a Sha256 object through add(), which gathers 64-byte blocks and folds each full
 * one into the running state, then call hex() once to pad, finish and print that state. A file
 * that cannot be opened or fails midway yields a default FileDigest, so a part digest is never
 * handed out.
 */
#include "file_digest.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

namespace cli {

namespace {

constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined here. The calls
// below use 2 to 25.
std::uint32_t rotate_right(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One object digests one message: hex() pads into the same state, so nothing may be added, nor
// hex() called again, after it.
class Sha256 {
public:
    void add(const unsigned char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            block_[filled_++] = data[i];
            if (filled_ == 64) {
                compress();
                filled_ = 0;
            }
        }
        length_ += n;
    }

    std::string hex() {
        // Taken before the padding, because add() counts the padding bytes into length_ too.
        const std::uint64_t bits = length_ * 8;
        const unsigned char pad = 0x80, zero = 0;
        // A full block is folded at once, so there is room for this byte. Zeros follow until 8
        // bytes are left: after 3 message bytes 52 zeros; after 60, 3 zeros end the block and 56
        // more go into the next.
        add(&pad, 1);
        while (filled_ != 56) add(&zero, 1);
        unsigned char tail[8];
        for (int k = 0; k < 8; ++k) tail[k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
        // Fills the block to 64, so add() folds it in and state_ is final when read below.
        add(tail, 8);
        std::string out;
        char digits[9];
        for (std::uint32_t word : state_) {
            std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
            out += digits;
        }
        return out;
    }

private:
    void compress() {
        std::uint32_t w[64];
        // Words are big-endian in the block; the shifts make this independent of the host's byte
        // order.
        for (int t = 0; t < 16; ++t)
            w[t] = static_cast<std::uint32_t>(block_[4 * t]) << 24 |
                   static_cast<std::uint32_t>(block_[4 * t + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * t + 2]) << 8 | block_[4 * t + 3];
        for (int t = 16; t < 64; ++t) {
            std::uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
            std::uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = state_;
        for (int t = 0; t < 64; ++t) {
            std::uint32_t s1 = rotate_right(v[4], 6) ^ rotate_right(v[4], 11) ^ rotate_right(v[4], 25);
            std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            std::uint32_t t1 = v[7] + s1 + choice + round_constants[t] + w[t];
            std::uint32_t s0 = rotate_right(v[0], 2) ^ rotate_right(v[0], 13) ^ rotate_right(v[0], 22);
            std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            std::uint32_t t2 = s0 + majority;
            // The right side is built whole from the old v before it is assigned, so the shift
            // down needs no temporaries.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int k = 0; k < 8; ++k) state_[k] += v[k];
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::string sha256_hex(const unsigned char* data, std::size_t n) {
    Sha256 h;
    h.add(data, n);
    return h.hex();
}

FileDigest digest_of_file(const std::string& path) {
    FileDigest d;
    std::ifstream in(path, std::ios::binary);
    if (!in) return d;
    Sha256 h;
    std::vector<char> buf(1 << 16);
    while (in) {
        // The last read may come up short and end the loop, yet its bytes count: a file of 70000
        // bytes gives 65536, then 4464. An empty file gives none and gets the digest of no bytes.
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        h.add(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(got));
        d.size += static_cast<std::uint64_t>(got);
    }
    // Reaching the end sets eof and fail, not bad; bad means a read error, and the size and digest
    // so far are dropped.
    if (in.bad()) return FileDigest();
    d.sha256 = h.hex();
    d.read = true;
    return d;
}

}  // namespace cli
