// The loader's command protocol: identify, erase, set address, send data, write data.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "checksum/crc16.h"
#include "update/update_job.h"

namespace {

constexpr int identify_tries = 5;
constexpr int identify_reply_length = 9;
constexpr int short_reply_length = 5;
constexpr int address_reply_length = 15;
constexpr std::size_t address_compare_length = 12;

struct Reply {
    unsigned char bytes[address_reply_length + 1] = {};
    int count = 0;

    bool begins_with(const char* text) const {
        std::size_t n = std::strlen(text);
        return count >= static_cast<int>(n) && std::memcmp(bytes, text, n) == 0;
    }
    const char* as_text() {
        bytes[count] = 0;
        return reinterpret_cast<const char*>(bytes);
    }
};

Reply read_once(const Line& line, int n) {
    Reply reply;
    reply.count = line.read_some(reply.bytes, n);
    return reply;
}

// Reads until something arrives; a silent controller is waited for until the update is
// stopped (or the line goes away, which no read can outwait).
Reply wait_for_reply(const Line& line, int n, const CUpdateJob& job) {
    Reply reply = read_once(line, n);
    while (reply.count == 0 && job.may_go_on() && line.open()) reply = read_once(line, n);
    return reply;
}

struct EraseStep {
    const char* command;
    int progress;
    bool required;  // a failed reply fails the erase; otherwise it ends the erase early
};

const EraseStep erase_steps[] = {
    {"EFA\r", 0, true},   {"EFB\r", 20, true},  {"EFC\r", 40, true},  {"EFD\r", 60, true},  {"EFE\r", 80, true},
    {"EFG\r", 85, false}, {"EFH\r", 90, false}, {"EFI\r", 95, false}, {"EFJ\r", 97, false},
};

}  // namespace

update::Exchange CUpdateJob::identify_loader() {
    // After a stop the remaining tries are pointless: the update ends before the erase.
    for (int attempt = 0; attempt < identify_tries && may_go_on(); ++attempt) {
        line.discard_input();
        if (line.write_text("CS\r") != WriteOutcome::written) continue;
        if (read_once(line, identify_reply_length).begins_with("C:0105")) return update::Exchange::accepted;
    }
    return update::Exchange::refused;
}

update::Outcome CUpdateJob::erase_flash() {
    if (!line.open()) return update::Outcome::port_closed;
    for (const EraseStep& step : erase_steps) {
        // Looked at before each sector as well as in the wait: a controller that answers every
        // sector at once would otherwise carry the erase past a stop to its last sector.
        if (!may_go_on()) return update::Outcome::stopped;
        progress.store(step.progress);
        line.discard_input();
        bool sent = line.write_text(step.command) == WriteOutcome::written;
        if (!sent || !wait_for_reply(line, short_reply_length, *this).begins_with("OK")) {
            return step.required ? update::Outcome::no_answer : update::Outcome::ok;
        }
    }
    progress.store(100);
    return update::Outcome::ok;
}

update::Exchange CUpdateJob::send_address(std::uint32_t address) {
    char command[16] = "SA";
    to_text(command + 2, address, 10);
    std::strcat(command, "\r");
    line.discard_input();
    if (line.write_text(command) != WriteOutcome::written) return update::Exchange::write_failed;
    Reply reply = read_once(line, address_reply_length);
    // The loader repeats the command; what follows the repeat (a prompt) is not compared, and
    // of a long command only the first 12 characters are (its CR then is not).
    std::size_t compared = std::min(std::strlen(command), address_compare_length);
    bool repeated = reply.count >= static_cast<int>(compared) && std::memcmp(reply.bytes, command, compared) == 0;
    return repeated ? update::Exchange::accepted : update::Exchange::refused;
}

update::Exchange CUpdateJob::send_block(const unsigned char* data, std::uint8_t n) {
    crc16_setup();
    std::uint32_t crc = crc16(data, n);
    unsigned char frame[128 + 6];
    frame[0] = 'S';
    frame[1] = 'D';
    frame[2] = n;
    std::memcpy(frame + 3, data, n);
    frame[3 + n] = static_cast<unsigned char>(crc >> 8);
    frame[4 + n] = static_cast<unsigned char>(crc & 0xFF);
    frame[5 + n] = 0x0D;
    line.discard_input();
    if (line.write_all(frame, n + 6) != WriteOutcome::written) return update::Exchange::write_failed;
    bool ok = read_once(line, short_reply_length).begins_with("OK");
    return ok ? update::Exchange::accepted : update::Exchange::refused;
}

update::Exchange CUpdateJob::write_data() {
    // No purge: whatever came after the data frame's reply belongs to this reply.
    if (line.write_text("WD\r") != WriteOutcome::written) return update::Exchange::write_failed;
    bool ok = wait_for_reply(line, short_reply_length, *this).begins_with("OK");
    return ok ? update::Exchange::accepted : update::Exchange::refused;
}

void CUpdateJob::to_text(char* buffer, std::uint32_t value, std::uint8_t base) {
    if (base < 2 || base > 36) base = 10;
    char digits[32];  // 32 binary digits at the most
    char* end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    for (const char* d = digits; d != end; ++d) {
        *buffer++ = static_cast<char>(std::toupper(static_cast<unsigned char>(*d)));  // "A" onwards above 9
    }
    *buffer = 0;
}
