#include "update/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "serial/line_settings.h"

namespace update {

namespace {

// What waits on the line once a byte came or ms passed: on the driver where the line can, else
// looked at each millisecond.
int wait_for_bytes(const serial::Line& line, const platform::Clock& clock, int ms) {
    if (int waiting = line.waiting_bytes(); waiting > 0 || ms <= 0) return waiting;
    if (line.wait_available) return line.wait_available(line.context, ms);
    clock.pause(1);
    return line.waiting_bytes();
}

}  // namespace

bool Reply::begins_with(const char* text) const {
    const std::size_t n = std::strlen(text);
    return count >= static_cast<int>(n) && std::memcmp(bytes, text, n) == 0;
}

void ReplyReader::begin_update(ReplyWait wait, const serial::Line& line) {
    wait_ = wait;
    accounts_ = wait == ReplyWait::end && line.available;
    for (Shape& shape : shapes_) shape = Shape{};
}

bool ReplyReader::line_clear(const serial::Line& line, bool purge) const {
    if (accounts_) return line.waiting_bytes() == 0;
    if (purge) {
        line.purge_both_ways();
    } else if (line.available) {
        unsigned char scrap[64];
        for (int waiting = line.waiting_bytes(); waiting > 0; waiting = line.waiting_bytes()) {
            if (line.read_some(scrap, std::min(waiting, static_cast<int>(sizeof scrap))) == 0) break;
        }
    }
    return true;
}

int ReplyReader::expected_length(const ReplyRequest& request) const {
    const Shape& shape = shapes_[static_cast<int>(request.kind)];
    int length = shape.relative ? request.command_length + shape.length : shape.length;
    return std::clamp(length, 0, std::min(reply_capacity, request.count + max_reply_tail));
}

Reply ReplyReader::read(const serial::Line& line, const platform::Clock& clock, const ReplyRequest& request,
                        const std::function<bool()>& may_go_on) const {
    Reply reply;
    const int count = std::min(request.count, max_reply_count);
    const Shape& shape = shapes_[static_cast<int>(request.kind)];
    if (accounts_ && shape.known) {
        reply.length = read_exactly(line, clock, reply.bytes, expected_length(request), request, may_go_on);
    } else {
        // The full way: one read of the count, or, for a patient wait, reads until something came.
        int got = line.read_some(reply.bytes, count);
        while (got == 0 && request.patient && may_go_on() && line.is_open() && !line.gone())
            got = line.read_some(reply.bytes, count);
        // What follows a first reply back to back is its tail: the rest of a reply longer than its
        // count, or of one that the read's time-out cut (it came at the end of a patient read).
        if (accounts_ && request.kind != ReplyKind::identify && got > 0)
            got += read_tail(line, clock, reply.bytes + got, reply_capacity - got);
        reply.length = got;
    }
    reply.count = std::min(reply.length, count);
    return reply;
}

int ReplyReader::read_exactly(const serial::Line& line, const platform::Clock& clock, unsigned char* bytes, int want,
                              const ReplyRequest& request, const std::function<bool()>& may_go_on) const {
    if (want == 0) return 0;  // a loader that answers nothing of this kind
    int got = 0;
    if (request.patient) {
        // Waited for until something comes: each read is one time-out long, so a stop ends it
        // within one read.
        do {
            got = line.read_some(bytes, want);
        } while (got == 0 && may_go_on() && line.is_open() && !line.gone());
    } else {
        // The first bytes within the time-out of a full read of the count: a blocking read while
        // its own time-out ends within that one, then a wait for a byte to the window's end.
        const std::int64_t deadline = clock.now() + serial::read_timeout_ms(request.count);
        while (got == 0 && line.is_open() && !line.gone()) {
            const std::int64_t left = deadline - clock.now();
            if (left <= 0) break;
            if (left >= serial::read_timeout_ms(want)) {
                got = line.read_some(bytes, want);
            } else if (int waiting = wait_for_bytes(line, clock, static_cast<int>(left)); waiting > 0) {
                got = line.read_some(bytes, std::min(waiting, want));
            }
        }
    }
    // The rest of a reply that began: the first read may have ended as it came. A read that
    // brings fewer bytes than it asked for waited out its time-out: the reply ended short of
    // the loader's shape.
    while (got > 0 && got < want && line.is_open() && !line.gone()) {
        const int asked = want - got;
        const int more = line.read_some(bytes + got, asked);
        got += more;
        if (more < asked) break;
    }
    return got;
}

int ReplyReader::read_tail(const serial::Line& line, const platform::Clock& clock, unsigned char* bytes,
                           int room) const {
    int got = 0;
    std::int64_t last_byte = clock.now();
    while (got < room && line.is_open() && !line.gone()) {
        const std::int64_t quiet_left = quiet_gap_ms - (clock.now() - last_byte);
        if (quiet_left <= 0) break;
        if (int waiting = wait_for_bytes(line, clock, static_cast<int>(quiet_left)); waiting > 0) {
            got += line.read_some(bytes + got, std::min(waiting, room - got));
            last_byte = clock.now();
        }
    }
    return got;
}

bool ReplyReader::like_the_first(const ReplyRequest& request, const Reply& reply, bool repeats_command, int verdict) {
    if (!accounts_) return true;
    Shape& shape = shapes_[static_cast<int>(request.kind)];
    if (!shape.known) {
        shape.known = true;
        shape.relative = repeats_command;
        shape.length = repeats_command ? reply.length - request.command_length : reply.length;
        shape.verdict = verdict;
        shape.first = reply;
        return true;
    }
    if (shape.verdict != verdict || shape.relative != repeats_command) return false;
    if (reply.length != expected_length(request)) return false;
    // An answer that is no repeat carries nothing of the command: every one is the same.
    return repeats_command || std::memcmp(reply.bytes, shape.first.bytes, reply.length) == 0;
}

bool ReplyReader::as_long_as_the_first(const ReplyRequest& request, const Reply& reply) const {
    const Shape& shape = shapes_[static_cast<int>(request.kind)];
    return !accounts_ || !shape.known || reply.length == expected_length(request);
}

bool ReplyReader::quiet_after_last_reply(const serial::Line& line, int count) const {
    if (!accounts_) return true;
    unsigned char scrap[max_reply_count];
    count = std::clamp(count, 1, max_reply_count);
    return line.waiting_bytes() == 0 && line.read_some(scrap, count) == 0;
}

}  // namespace update
