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
constexpr int identify_compare_length = 6;
constexpr int ok_length = 2;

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

// The characters a reply's judgement compares: a prefix of fixed length.
update::JudgedLength judged_prefix(int n) {
    return [n](const unsigned char*, int) { return n; };
}

Reply read_once(CUpdateJob& job, update::ReplyKind kind, int n, const update::JudgedLength& judged) {
    Reply reply;
    reply.count = job.replies.read(job.line, job.clock, kind, reply.bytes, n, judged);
    return reply;
}

// Reads until something arrives; a silent controller is waited for until the update is
// stopped, or the line closes or its device is gone (no read can outwait those).
Reply wait_for_reply(CUpdateJob& job, update::ReplyKind kind, int n, const update::JudgedLength& judged) {
    Reply reply = read_once(job, kind, n, judged);
    while (reply.count == 0 && job.may_go_on() && job.line.open() && !job.line.gone())
        reply = read_once(job, kind, n, judged);
    return reply;
}

// A reply of "OK": judged on its first two characters.
bool passed_ok(CUpdateJob& job, update::ReplyKind kind, const Reply& reply) {
    if (!reply.begins_with("OK")) return false;
    job.replies.went_on(kind, reply.count, ok_length);
    return true;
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
    using update::ReplyKind;
    // After a stop the remaining tries are pointless: the update ends before the erase.
    for (int attempt = 0; attempt < identify_tries && may_go_on() && !line.gone(); ++attempt) {
        line.discard_input();
        if (line.write_text("CS\r") != WriteOutcome::written) continue;
        Reply reply = read_once(*this, ReplyKind::identify, identify_reply_length,
                                judged_prefix(identify_compare_length));
        if (reply.begins_with("C:0105")) {
            replies.went_on(ReplyKind::identify, reply.count, identify_compare_length);
            return update::Exchange::accepted;
        }
    }
    return update::Exchange::refused;
}

update::Outcome CUpdateJob::erase_flash() {
    using update::ReplyKind;
    if (!line.open()) return update::Outcome::port_closed;
    for (const EraseStep& step : erase_steps) {
        // Looked at before each sector as well as in the wait: a controller that answers every
        // sector at once would otherwise carry the erase past a stop to its last sector.
        if (!may_go_on()) return update::Outcome::stopped;
        progress.store(step.progress);
        line.discard_input();
        bool sent = line.write_text(step.command) == WriteOutcome::written;
        if (!sent ||
            !passed_ok(*this, ReplyKind::erase,
                       wait_for_reply(*this, ReplyKind::erase, short_reply_length, judged_prefix(ok_length)))) {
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
    // The loader repeats the command; what follows the repeat (a prompt) is not compared, and
    // of a long command only the first 12 characters are (its CR then is not). A reply that
    // does not begin with "SA" is judged on those two characters.
    const int compared = static_cast<int>(std::min(std::strlen(command), address_compare_length));
    auto judged = [compared](const unsigned char* bytes, int got) {
        return got >= 2 && bytes[0] == 'S' && bytes[1] == 'A' ? compared : 2;
    };
    Reply reply = read_once(*this, update::ReplyKind::address, address_reply_length, judged);
    bool repeated = reply.count >= compared && std::memcmp(reply.bytes, command, compared) == 0;
    // A repeat with other digits: the loader heard another address, and the data would go there.
    // Loaders that answer "SA" otherwise (or not at all) take the data all the same.
    update::Exchange verdict = repeated                  ? update::Exchange::accepted
                               : reply.begins_with("SA") ? update::Exchange::refused
                                                         : update::Exchange::unconfirmed;
    if (verdict != update::Exchange::refused)
        replies.went_on(update::ReplyKind::address, reply.count, judged(reply.bytes, reply.count));
    return verdict;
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
    Reply reply = read_once(*this, update::ReplyKind::data, short_reply_length, judged_prefix(ok_length));
    return passed_ok(*this, update::ReplyKind::data, reply) ? update::Exchange::accepted : update::Exchange::refused;
}

update::Exchange CUpdateJob::write_data() {
    // No purge: read the full way, whatever came after the data frame's reply belongs to this
    // reply. Read to its end, the data frame's reply was taken once its bytes (as many as this
    // loader's first one, read the full way, held) were in and the line had been quiet for the
    // gap; what came after that and before "WD" is dropped here, as a full read of the frame's
    // reply would have taken it in. A tail later still than that would stand before this reply
    // and fail it (it is no "OK"): an update that fails, not one that passes on a stray byte.
    replies.drop_late_bytes(line);
    if (line.write_text("WD\r") != WriteOutcome::written) return update::Exchange::write_failed;
    Reply reply = wait_for_reply(*this, update::ReplyKind::write, short_reply_length, judged_prefix(ok_length));
    return passed_ok(*this, update::ReplyKind::write, reply) ? update::Exchange::accepted : update::Exchange::refused;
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
