// The controller's memory as the loader sees it: flash sectors A..J whose words must read erased
// (0xFFFF) before they are programmed, as a flash cannot turn a 0 bit into a 1, and RAM around
// them that is always writable. The loader erases and programs nine of the sectors, not F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class FlashModel {
public:
    // Sector letter of a word address, or 0 for RAM.
    static char sector_of(std::uint32_t word_address);
    static bool sector_range(char letter, std::uint32_t& first, std::uint32_t& last);
    // One of the nine sectors the loader erases and programs: A to J without F.
    static bool is_one_of_nine(char letter);
    // Whether the words [first, first + count) all lie in the nine sectors; when not, outside
    // names the first word that does not.
    static bool in_nine_sectors(std::uint32_t first, std::size_t count, std::uint32_t* outside = nullptr);

    // Erases a sector: its words read 0xFFFF and may be programmed once each.
    bool erase(char letter);
    bool is_erased(char letter) const { return erased_.count(letter) != 0; }

    // Writes n bytes as ceil(n/2) words from word_address, each word low byte first (an odd
    // last byte gets 0xFF as its high byte). Writes nothing and returns false when a target
    // word lies in a sector not erased since the start (its old contents are unknown) or no
    // longer reads 0xFFFF; bad_word then names it.
    bool write(std::uint32_t word_address, const std::uint8_t* bytes, std::size_t n, std::uint32_t* bad_word = nullptr);

    std::uint16_t read(std::uint32_t word_address) const;

    // One line per contiguous written run: "<8 hex digit word address> <bytes, low byte first>".
    std::string dump() const;
    // The sectors erased, in order, one letter per line.
    std::string erase_log() const;

private:
    std::map<std::uint32_t, std::uint16_t> words_;  // every word written (flash and RAM)
    std::set<char> erased_;
    std::vector<char> erase_order_;
};
