// The loader's command protocol: identify, erase, set address, send data, write data.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "checksum/crc16.h"
#include "update/loader_protocol.h"
#include "update/update_job.h"

namespace {

struct Reply {
    unsigned char bytes[loader::address_reply_length] = {};
    int count = 0;

    bool begins_with(const char* text) const {
        std::size_t n = std::strlen(text);
        return count >= static_cast<int>(n) && std::memcmp(bytes, text, n) == 0;
    }
};

// The characters a reply's judgement compares: a prefix of fixed length.
update::JudgedLength judged_prefix(int n) {
    return [n](const unsigned char*, int) { return n; };
}

// An "OK" reply is judged on its first two characters.
const update::JudgedLength ok_judged = judged_prefix(loader::ok_compare_length);

}  // namespace

int CUpdateJob::read_reply(update::ReplyKind kind, unsigned char* bytes, int n, const update::JudgedLength& judged) {
    return replies.read(line, clock, kind, bytes, n, judged);
}

// A silent controller is waited for until the update is stopped, or the line closes or its
// device is gone (no read can outwait those).
int CUpdateJob::wait_for_reply(update::ReplyKind kind, unsigned char* bytes, int n,
                               const update::JudgedLength& judged) {
    int count = read_reply(kind, bytes, n, judged);
    while (count == 0 && may_go_on() && line.is_open() && !line.gone()) count = read_reply(kind, bytes, n, judged);
    return count;
}

bool CUpdateJob::passed_ok(update::ReplyKind kind, const unsigned char* bytes, int count) {
    const std::size_t n = std::strlen(loader::ok_reply);
    if (count < static_cast<int>(n) || std::memcmp(bytes, loader::ok_reply, n) != 0) return false;
    replies.went_on(kind, count, loader::ok_compare_length);
    return true;
}

update::Exchange CUpdateJob::identify_loader() {
    using update::ReplyKind;
    // After a stop the remaining tries are pointless: the update ends before the erase.
    for (int attempt = 0; attempt < loader::identify_tries && may_go_on() && !line.gone(); ++attempt) {
        line.purge_both_ways();
        if (line.write_text(loader::identify_command) != WriteOutcome::written) continue;
        Reply reply;
        reply.count = read_reply(ReplyKind::identify, reply.bytes, loader::identify_reply_length,
                                 judged_prefix(loader::identify_compare_length));
        if (reply.begins_with(loader::identify_reply)) {
            replies.went_on(ReplyKind::identify, reply.count, loader::identify_compare_length);
            return update::Exchange::accepted;
        }
    }
    return update::Exchange::refused;
}

update::Outcome CUpdateJob::erase_flash() {
    using loader::erase_steps;
    using loader::EraseStep;
    using update::ReplyKind;
    if (!line.is_open()) return update::Outcome::port_closed;
    for (const EraseStep& step : erase_steps) {
        // Looked at before each sector as well as in the wait: a controller that answers every
        // sector at once would otherwise carry the erase past a stop to its last sector.
        if (!may_go_on()) return update::Outcome::stopped;
        progress.store(step.progress);
        line.purge_both_ways();
        bool sent = line.write_text(step.command) == WriteOutcome::written;
        Reply reply;
        if (sent) reply.count = wait_for_reply(ReplyKind::erase, reply.bytes, loader::ok_reply_length, ok_judged);
        if (!sent || !passed_ok(ReplyKind::erase, reply.bytes, reply.count)) {
            return step.required ? update::Outcome::no_answer : update::Outcome::ok;
        }
    }
    progress.store(loader::erase_done_progress);
    return update::Outcome::ok;
}

update::Exchange CUpdateJob::send_address(std::uint32_t address) {
    char command[loader::address_command_capacity] = {};
    std::strcpy(command, loader::address_command);
    to_text(command + std::strlen(command), address, 10);
    std::strcat(command, loader::command_end);
    line.purge_both_ways();
    if (line.write_text(command) != WriteOutcome::written) return update::Exchange::write_failed;
    // The loader repeats the command; what follows the repeat (a prompt) is not compared, and
    // of a long command only the first 12 characters are (its CR then is not). A reply that
    // does not begin with "SA" is judged on those two characters.
    const int compared = static_cast<int>(std::min(std::strlen(command), loader::address_compare_length));
    const int head = static_cast<int>(std::strlen(loader::address_command));
    auto judged = [compared, head](const unsigned char* bytes, int got) {
        return got >= head && std::memcmp(bytes, loader::address_command, head) == 0 ? compared : head;
    };
    Reply reply;
    reply.count = read_reply(update::ReplyKind::address, reply.bytes, loader::address_reply_length, judged);
    bool repeated = reply.count >= compared && std::memcmp(reply.bytes, command, compared) == 0;
    // A repeat with other digits: the loader heard another address, and the data would go there.
    // Loaders that answer "SA" otherwise (or not at all) take the data all the same.
    update::Exchange verdict = repeated                                     ? update::Exchange::accepted
                               : reply.begins_with(loader::address_command) ? update::Exchange::refused
                                                                            : update::Exchange::unconfirmed;
    if (verdict != update::Exchange::refused)
        replies.went_on(update::ReplyKind::address, reply.count, judged(reply.bytes, reply.count));
    return verdict;
}

update::Exchange CUpdateJob::send_block(loader::FrameData block) {
    const std::size_t n = block.size();
    const std::uint32_t crc = crc16(block.data(), n);
    unsigned char frame[loader::max_frame_bytes];
    std::size_t at = 0;
    for (const char* c = loader::data_command; *c; ++c) frame[at++] = static_cast<unsigned char>(*c);
    frame[at++] = block.size();
    std::memcpy(frame + at, block.data(), n);
    at += n;
    frame[at++] = static_cast<unsigned char>(crc >> 8);
    frame[at++] = static_cast<unsigned char>(crc & 0xFF);
    frame[at++] = static_cast<unsigned char>(loader::command_end[0]);
    line.purge_both_ways();
    if (line.write_all(frame, static_cast<int>(at)) != WriteOutcome::written) return update::Exchange::write_failed;
    unsigned char reply[loader::ok_reply_length];
    int count = read_reply(update::ReplyKind::data, reply, loader::ok_reply_length, ok_judged);
    return passed_ok(update::ReplyKind::data, reply, count) ? update::Exchange::accepted : update::Exchange::refused;
}

update::Exchange CUpdateJob::write_data() {
    // No purge: read the full way, whatever came after the data frame's reply belongs to this
    // reply. Read to its end, the data frame's reply was taken once its bytes (as many as this
    // loader's first one, read the full way, held) were in and the line had been quiet for the
    // gap; what came after that and before "WD" is dropped here, as a full read of the frame's
    // reply would have taken it in. A tail later still than that would stand before this reply
    // and fail it (it is no "OK"): an update that fails, not one that passes on a stray byte.
    replies.drop_late_bytes(line);
    if (line.write_text(loader::write_command) != WriteOutcome::written) return update::Exchange::write_failed;
    unsigned char reply[loader::ok_reply_length];
    int count = wait_for_reply(update::ReplyKind::write, reply, loader::ok_reply_length, ok_judged);
    return passed_ok(update::ReplyKind::write, reply, count) ? update::Exchange::accepted : update::Exchange::refused;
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
