// What the update says to the controller and what it takes for an answer, in one table: the ROM
// boot loader's echo (phase 1) and the flash loader's commands (phases 2 to 4), each with the
// reply that passes it, how many of the reply's bytes are read and compared, and the time-out of
// that read. A read of n bytes waits read_timeout_ms(n) (serial/line_settings.h): each reply's
// time-out is that of its length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/line_settings.h"

namespace loader {

// Phase 1: the ROM boot loader echoes each byte. The opening byte sets its rate; after the image,
// zero bytes go out until one is not echoed (the loader runs), at most this many.
constexpr unsigned char opening_byte = 'A';
constexpr int max_zero_bytes = 10;
constexpr int pause_after_download_ms = 1000;  // after the opening byte, and after the zero bytes
constexpr int echo_reply_length = 1;
constexpr int echo_timeout_ms = serial::read_timeout_ms(echo_reply_length);

// Phase 2: identification, "CS"; the loader answers its name and version ("C:0105\r\n>").
constexpr const char* identify_command = "CS\r";
constexpr const char* identify_reply = "C:0105";
constexpr int identify_compare_length = 6;
constexpr int identify_reply_length = 9;
constexpr int identify_tries = 5;
constexpr int identify_timeout_ms = serial::read_timeout_ms(identify_reply_length);

// The answer of the erase, the data frame and "WD": "OK", then CR, LF and a prompt.
constexpr const char* ok_reply = "OK";
constexpr int ok_compare_length = 2;
constexpr int ok_reply_length = 5;
// One read of an "OK" reply; the erase and "WD" read again until something comes (a sector's
// erase takes as long as it takes), the data frame's reply is read once.
constexpr int ok_timeout_ms = serial::read_timeout_ms(ok_reply_length);

// Phase 3: the flash sectors, erased in this order, and the progress shown while each erases.
// A required sector's failed reply fails the erase; another's ends the erase early, as a success.
struct EraseStep {
    const char* command;
    int progress;
    bool required;
};
constexpr EraseStep erase_steps[] = {
    {"EFA\r", 0, true},   {"EFB\r", 20, true},  {"EFC\r", 40, true},  {"EFD\r", 60, true},  {"EFE\r", 80, true},
    {"EFG\r", 85, false}, {"EFH\r", 90, false}, {"EFI\r", 95, false}, {"EFJ\r", 97, false},
};
constexpr int erase_done_progress = 100;

// Phase 4, a block's address: "SA", the address in decimal, CR. The loader repeats the command;
// of a long one only the first 12 characters are compared.
constexpr const char* address_command = "SA";
constexpr std::size_t address_compare_length = 12;
constexpr int address_reply_length = 15;
constexpr std::size_t address_command_capacity = 16;  // "SA", ten digits, CR and the terminator
constexpr int address_timeout_ms = serial::read_timeout_ms(address_reply_length);

// Phase 4, the data: frames of "SD", the count, at most max_block_bytes bytes, the CRC-16 high
// byte first, and CR; each answered "OK", then written by "WD", answered "OK".
constexpr const char* data_command = "SD";
constexpr std::size_t max_block_bytes = 128;
constexpr std::size_t frame_overhead = 6;  // "SD", the count, two CRC bytes, CR
constexpr std::size_t max_frame_bytes = max_block_bytes + frame_overhead;
constexpr const char* write_command = "WD\r";
constexpr const char* command_end = "\r";

static_assert(max_block_bytes <= UINT8_MAX, "the frame's count is one byte");

// The bytes of one data frame: at most max_block_bytes, so every frame holds what it is handed.
class FrameData {
public:
    // The first min(available, max_block_bytes) bytes at data.
    static FrameData first(const unsigned char* data, std::size_t available) {
        return FrameData(data, available < max_block_bytes ? available : max_block_bytes);
    }
    const unsigned char* data() const { return data_; }
    std::uint8_t size() const { return size_; }

private:
    FrameData(const unsigned char* data, std::size_t size) : data_(data), size_(static_cast<std::uint8_t>(size)) {}

    const unsigned char* data_;
    std::uint8_t size_;
};

}  // namespace loader
