// How the loader's replies are read: to the count asked for or the read's time-out (`full`, the
// library's default), or to the reply's end (`end`): once the bytes its judgement compares, and
// as many more as this loader's first good reply of the kind held, have arrived and the line has
// then stayed quiet for quiet_gap_ms. Either way no reply is judged on fewer bytes, and a reply
// whose bytes keep coming is read to the count or the time-out.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "serial/line.h"

namespace update {

enum class ReplyWait { full, end };

// OSTRANA_REPLY_WAIT: "end" or "full"; unset or anything else is full.
ReplyWait reply_wait_from_environment();

// The line's silence that ends a reply in `end`. A USB serial adapter holds what it received
// until its latency timer runs out (16 ms by default on common adapters) before it sends a short
// packet, and the host polls the bus each millisecond; a loader's UART sends a reply's characters
// back to back (0.26 ms each at 38400 baud, 1 ms at 9600). 30 ms is the default latency timer,
// one bus frame and a margin of 13 ms for a loader's pause between characters or a busy host.
constexpr int quiet_gap_ms = 30;

enum class ReplyKind { identify, erase, address, data, write };
constexpr int reply_kinds = 5;

// How many of a reply's first bytes its judgement compares, given the `got` bytes so far.
using JudgedLength = std::function<int(const unsigned char* bytes, int got)>;

class ReplyReader {
public:
    // A new update: the mode, and nothing learned of the loader's replies.
    void begin_update(ReplyWait wait);
    ReplyWait wait() const { return wait_; }

    // Up to count bytes of one reply, within the time-out of a read of count bytes. Until a
    // good reply of its kind was seen in this update, a reply is read the full way.
    int read(const Line& line, const Clock& clock, ReplyKind kind, unsigned char* bytes, int count,
             const JudgedLength& judged);
    // A reply of this kind with which the update goes on: its length beyond the judged bytes
    // is this loader's shape of such replies (learned once, from a full read).
    void went_on(ReplyKind kind, int got, int judged);

    // Before "WD", which no purge precedes: bytes that came after the data frame's reply was
    // taken belong to that reply, never to the next one (end mode only).
    void drop_late_bytes(const Line& line) const;

private:
    int read_to_end(const Line& line, const Clock& clock, unsigned char* bytes, int count, const JudgedLength& judged,
                    int extra) const;

    ReplyWait wait_ = ReplyWait::full;
    int extra_[reply_kinds] = {-1, -1, -1, -1, -1};  // -1: not learned
};

}  // namespace update
