#include "flash_model.h"

#include <cstdio>

namespace {
struct Sector {
    char letter;
    std::uint32_t first;
    std::uint32_t last;
};
// Both ends are inclusive word addresses, and the ranges adjoin without gaps. J spans 0x2000 words
// and H 0x4000.
constexpr Sector sectors[] = {
    {'J', 0x3D8000, 0x3D9FFF}, {'I', 0x3DA000, 0x3DBFFF}, {'H', 0x3DC000, 0x3DFFFF}, {'G', 0x3E0000, 0x3E3FFF},
    {'F', 0x3E4000, 0x3E7FFF}, {'E', 0x3E8000, 0x3EBFFF}, {'D', 0x3EC000, 0x3EFFFF}, {'C', 0x3F0000, 0x3F3FFF},
    {'B', 0x3F4000, 0x3F5FFF}, {'A', 0x3F6000, 0x3F7FFF},
};
}  // namespace

char FlashModel::sector_of(std::uint32_t a) {
    for (const Sector& s : sectors) {
        if (a >= s.first && a <= s.last) return s.letter;
    }
    return 0;
}

bool FlashModel::sector_range(char letter, std::uint32_t& first, std::uint32_t& last) {
    for (const Sector& s : sectors) {
        if (s.letter == letter) {
            first = s.first;
            last = s.last;
            return true;
        }
    }
    return false;
}

bool FlashModel::is_one_of_nine(char letter) { return letter != 'F' && letter >= 'A' && letter <= 'J'; }

bool FlashModel::in_nine_sectors(std::uint32_t first, std::size_t count, std::uint32_t* outside) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t a = static_cast<std::uint64_t>(first) + i;
        if (a > 0xFFFFFFFFu || !is_one_of_nine(sector_of(static_cast<std::uint32_t>(a)))) {
            if (outside) *outside = static_cast<std::uint32_t>(a);
            return false;
        }
    }
    return true;
}

bool FlashModel::erase(char letter) {
    std::uint32_t first, last;
    if (!sector_range(letter, first, last)) return false;
    // lower_bound() and upper_bound() take in both end addresses and leave words outside the
    // sector alone.
    words_.erase(words_.lower_bound(first), words_.upper_bound(last));
    erased_.insert(letter);
    erase_order_.push_back(letter);
    return true;
}

bool FlashModel::write(std::uint32_t address, const std::uint8_t* bytes, std::size_t n, std::uint32_t* bad_word) {
    const std::size_t count = (n + 1) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t a = address + static_cast<std::uint32_t>(i);
        char s = sector_of(a);
        if (s == 0) continue;
        if (!is_erased(s) || read(a) != 0xFFFF) {
            if (bad_word) *bad_word = a;
            return false;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t lo = bytes[2 * i];
        std::uint16_t hi = (2 * i + 1 < n) ? bytes[2 * i + 1] : 0xFF;
        words_[address + static_cast<std::uint32_t>(i)] = static_cast<std::uint16_t>(lo | (hi << 8));
    }
    return true;
}

std::uint16_t FlashModel::read(std::uint32_t a) const {
    auto it = words_.find(a);
    return it == words_.end() ? 0xFFFF : it->second;
}

std::string FlashModel::dump() const {
    std::string out;
    char buf[16];
    bool open = false;
    std::uint32_t next = 0;
    for (const auto& [addr, word] : words_) {
        // A gap in the addresses starts a new line. The word 0x1234 alone at 0x3F6000 prints as
        // "003F6000 3412".
        if (!open || addr != next) {
            if (open) out += '\n';
            std::snprintf(buf, sizeof buf, "%08X ", static_cast<unsigned>(addr));
            out += buf;
            open = true;
        }
        std::snprintf(buf, sizeof buf, "%02X%02X", word & 0xFF, word >> 8);
        out += buf;
        next = addr + 1;
    }
    if (open) out += '\n';
    return out;
}

std::string FlashModel::erase_log() const {
    std::string out;
    for (char c : erase_order_) {
        out += c;
        out += '\n';
    }
    return out;
}
