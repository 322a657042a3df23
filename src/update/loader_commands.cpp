// The loader's command protocol: identify, erase, set address, send data, write data.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

#include "checksum/crc16.h"
#include "update/loader_protocol.h"
#include "update/update_job.h"

namespace {

using update::Reply;
using update::ReplyKind;
using update::ReplyRequest;

// How a set-address answer stands to its command. Repeated: the command's first characters, as
// many as are compared. The same address: "SA" and the digits of the address in another
// spelling (leading zeros, LF for CR, no CR, a CR that came too late), cut short, or behind a
// stray byte. Another address: "SA" and digits that name another; the data would go there. No
// repeat: no "SA" at all (a prompt, "OK", silence); such loaders take the data all the same.
enum class AddressAnswer { repeated, same_address, other_address, no_repeat };

AddressAnswer judge_address_answer(const char* command, const char* digits, const Reply& reply) {
    const std::size_t compared = std::min(std::strlen(command), loader::address_compare_length);
    if (reply.count >= static_cast<int>(compared) && std::memcmp(reply.bytes, command, compared) == 0)
        return AddressAnswer::repeated;
    const unsigned char* end_of_reply = reply.bytes + reply.count;
    const char* sa = loader::address_command;
    const unsigned char* repeat = std::search(reply.bytes, end_of_reply, sa, sa + std::strlen(sa));
    if (repeat == end_of_reply) return AddressAnswer::no_repeat;
    const unsigned char* digit = repeat + std::strlen(sa);
    const unsigned char* end = digit;
    while (end < end_of_reply && std::isdigit(*end)) ++end;
    const unsigned char* first = digit;
    while (first < end && *first == '0') ++first;  // leading zeros
    const std::string heard(first, end);
    const std::string sent(digits);
    if (end == end_of_reply) {
        // Nothing after the digits: an answer cut short names another address only where the
        // digits it has differ from the address's.
        return heard.size() <= sent.size() && sent.compare(0, heard.size(), heard) == 0 ? AddressAnswer::same_address
                                                                                        : AddressAnswer::other_address;
    }
    if (end == digit) return AddressAnswer::same_address;  // "SA" and no digit: nothing named
    const std::string value = heard.empty() ? std::string("0") : heard;
    return value == sent ? AddressAnswer::same_address : AddressAnswer::other_address;
}

// The "OK" reply of an erase, a data frame or "WD": judged on its first two characters.
ReplyRequest ok_request(int command_length, bool patient) {
    return {ReplyKind::ok, command_length, loader::ok_reply_length, patient};
}

constexpr int ok_verdict = 1;

}  // namespace

update::Exchange CUpdateJob::judge_ok(const ReplyRequest& request, const Reply& reply) {
    if (!reply.begins_with(loader::ok_reply)) return update::Exchange::refused;
    if (!replies.like_the_first(request, reply, false, ok_verdict)) return update::Exchange::odd;
    return update::Exchange::accepted;
}

update::Exchange CUpdateJob::identify_loader() {
    const ReplyRequest request{ReplyKind::identify, static_cast<int>(std::strlen(loader::identify_command)),
                               loader::identify_reply_length, false};
    // After a stop the remaining tries are pointless: the update ends before the erase.
    for (int attempt = 0; attempt < loader::identify_tries && may_go_on() && !line.gone(); ++attempt) {
        line.purge_both_ways();
        if (line.write_text(loader::identify_command) != serial::WriteOutcome::written) continue;
        Reply reply = replies.read(line, clock, request, [this] { return may_go_on(); });
        if (reply.begins_with(loader::identify_reply)) return update::Exchange::accepted;
    }
    return update::Exchange::refused;
}

update::Outcome CUpdateJob::erase_flash() {
    using loader::EraseStep;
    using update::Exchange;
    using update::Outcome;
    if (!line.is_open()) return Outcome::port_closed;
    bool first = true;
    for (const EraseStep& step : loader::erase_steps) {
        // Looked at before each sector as well as in the wait: a controller that answers every
        // sector at once would otherwise carry the erase past a stop to its last sector.
        if (!may_go_on()) return Outcome::stopped;
        progress.store(step.progress);
        // What followed the identification is purged as ever; from here on every byte the
        // loader sends must be found in a reply.
        if (first) {
            line.purge_both_ways();
        } else if (!replies.line_clear(line, true)) {
            return Outcome::stray_bytes;
        }
        first = false;
        const ReplyRequest request = ok_request(static_cast<int>(std::strlen(step.command)), true);
        Exchange answer = Exchange::write_failed;  // a lost command shows as a missing reply
        Reply reply;
        if (line.write_text(step.command) == serial::WriteOutcome::written) {
            reply = replies.read(line, clock, request, [this] { return may_go_on(); });
            answer = judge_ok(request, reply);
        }
        if (answer == Exchange::accepted) continue;
        if (answer == Exchange::odd) return Outcome::odd_reply;
        if (step.required) return Outcome::no_answer;
        // A sector from G to J: a part without it ends its erase here; otherwise the flash
        // from this sector on is not erased, and the host decides which it is.
        if (settings.early_erase_end == update::EarlyEraseEnd::fail) return Outcome::erase_ended;
        if (answer != Exchange::write_failed && !replies.as_long_as_the_first(request, reply))
            return Outcome::odd_reply;
        return Outcome::ok;
    }
    progress.store(loader::erase_done_progress);
    return Outcome::ok;
}

update::Exchange CUpdateJob::send_address(std::uint32_t address) {
    char digits[loader::address_command_capacity] = {};
    to_text(digits, address, 10);
    char command[loader::address_command_capacity] = {};
    std::strcpy(command, loader::address_command);
    std::strcat(command, digits);
    std::strcat(command, loader::command_end);
    if (!replies.line_clear(line, true)) return update::Exchange::stray;
    if (line.write_text(command) != serial::WriteOutcome::written) return update::Exchange::write_failed;
    const ReplyRequest request{ReplyKind::address, static_cast<int>(std::strlen(command)), loader::address_reply_length,
                               false};
    Reply reply = replies.read(line, clock, request, [this] { return may_go_on(); });
    AddressAnswer answer = judge_address_answer(command, digits, reply);
    if (answer == AddressAnswer::other_address) return update::Exchange::refused;
    // With every byte accounted for, an answer is the loader's own only where it begins as a
    // repeat does, is this loader's "OK" reply, or is nothing: anything else may hold a late reply
    // to the erase or the write before it, which the first answer of the kind would take in.
    const bool ok_like = reply.begins_with(loader::ok_reply) &&
                         replies.as_long_as_the_first(ok_request(request.command_length, false), reply);
    if (replies.accounts() && reply.length > 0 && !reply.begins_with(loader::address_command) && !ok_like)
        return update::Exchange::odd;
    if (!replies.like_the_first(request, reply, reply.begins_with(loader::address_command), static_cast<int>(answer)))
        return update::Exchange::odd;
    return answer == AddressAnswer::repeated ? update::Exchange::accepted : update::Exchange::unconfirmed;
}

update::Exchange CUpdateJob::send_block(loader::FrameData block) {
    const std::size_t n = block.size();
    const std::uint32_t crc = checksum::crc16(block.data(), n);
    unsigned char frame[loader::max_frame_bytes];
    std::size_t at = 0;
    for (const char* c = loader::data_command; *c; ++c) frame[at++] = static_cast<unsigned char>(*c);
    frame[at++] = block.size();
    std::memcpy(frame + at, block.data(), n);
    at += n;
    frame[at++] = static_cast<unsigned char>(crc >> 8);
    frame[at++] = static_cast<unsigned char>(crc & 0xFF);
    frame[at++] = static_cast<unsigned char>(loader::command_end[0]);
    if (!replies.line_clear(line, true)) return update::Exchange::stray;
    if (line.write_all(frame, static_cast<int>(at)) != serial::WriteOutcome::written)
        return update::Exchange::write_failed;
    const ReplyRequest request = ok_request(static_cast<int>(at), false);
    return judge_ok(request, replies.read(line, clock, request, [this] { return may_go_on(); }));
}

update::Exchange CUpdateJob::write_data() {
    // No purge: a byte that came after the data frame's reply is no part of this reply, which
    // comes after its command. `full` drops it, `end` fails on it.
    if (!replies.line_clear(line, false)) return update::Exchange::stray;
    if (line.write_text(loader::write_command) != serial::WriteOutcome::written) return update::Exchange::write_failed;
    const ReplyRequest request = ok_request(static_cast<int>(std::strlen(loader::write_command)), true);
    return judge_ok(request, replies.read(line, clock, request, [this] { return may_go_on(); }));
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
