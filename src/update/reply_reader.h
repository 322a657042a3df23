// How the loader's replies are read.
//
// `full` (the library's default) reads each reply to the count asked for or to the read's
// time-out. `end`, on a line that tells how many bytes wait, reads each reply to the length that
// this loader's first reply of its kind had (that first one read the full way) and proves that
// every byte the loader sends after it identified itself belongs to a reply: a byte waiting
// before a command, a byte within a full read window after the update's last reply, or a reply
// unlike the first of its kind fails the update. A byte that comes late then shifts the replies
// after it, and a shift always leaves a byte over or a reply out of shape: it can fail an update,
// never pass one whose flash the loader did not write as asked.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "serial/line.h"
#include "update/update_settings.h"

namespace update {

// The identification (always read the full way: a failed try is tried again); the loader's "OK"
// reply, one shape for the erase, the data frame and "WD"; the answer to a set address.
enum class ReplyKind { identify, ok, address };
constexpr int reply_kinds = 3;

// `end` takes in a tail beyond the count asked for (a loader whose replies are longer than the
// library reads), learned from the first reply of the kind; the tail is never judged.
constexpr int max_reply_tail = 48;
constexpr int max_reply_count = 16;
constexpr int reply_capacity = max_reply_count + max_reply_tail;

// The quiet that ends the tail of the first reply of a kind. A USB serial adapter holds
// what it received until its latency timer runs out (16 ms by default on common adapters), the
// host polls the bus each millisecond, and a loader's UART sends a reply back to back: 30 ms is
// the default timer, one bus frame and a margin. Later replies of the kind are read to their
// learned length and wait for no gap.
constexpr int quiet_gap_ms = 30;

struct Reply {
    unsigned char bytes[reply_capacity] = {};
    int count = 0;   // the bytes that are judged: those within the count asked for
    int length = 0;  // all the reply's bytes, its tail included

    bool begins_with(const char* text) const;
};

// One read of a reply: the kind, the length of the command it answers (a repeat's length follows
// it), the count asked for, and whether it is waited for until something comes (the erase and
// "WD"; a stop ends that wait within one read).
struct ReplyRequest {
    ReplyKind kind;
    int command_length;
    int count;
    bool patient;
};

class ReplyReader {
public:
    // A new update on this line: the wait, and nothing learned of the loader's replies. `end`
    // on a line that cannot tell what waits reads as `full` does.
    void begin_update(ReplyWait wait, const serial::Line& line);
    ReplyWait wait() const { return wait_; }
    // Every byte must be found in a reply (`end` on a line that tells what waits).
    bool accounts() const { return accounts_; }

    // Before a command. `full` purges both ways, or before "WD" (no purge) drops what waits: a
    // reply comes after its command. `end` purges nothing, the queue being proven empty: false
    // when a byte waits.
    bool line_clear(const serial::Line& line, bool purge) const;

    Reply read(const serial::Line& line, const platform::Clock& clock, const ReplyRequest& request,
               const std::function<bool()>& may_go_on) const;

    // The update goes on with this reply, which the caller judged `verdict` (its own numbering,
    // one per kind). `end`: the first of its kind teaches its shape (its length, or its length
    // beyond the command's when it begins as the command does, and its verdict); false when a
    // later one is unlike it. `full`: true.
    bool like_the_first(const ReplyRequest& request, const Reply& reply, bool repeats_command, int verdict);

    // `end`: whether a reply that the update takes without judging it "OK" (a failed erase of a
    // sector from G to J, where that ends the erase) is as long as the first of its kind.
    bool as_long_as_the_first(const ReplyRequest& request, const Reply& reply) const;

    // `end`, after the update's last reply: false when anything comes within a full read window
    // of `count` bytes.
    bool quiet_after_last_reply(const serial::Line& line, int count) const;

private:
    struct Shape {
        bool known = false;
        bool relative = false;  // length beyond the command's (a repeat of it)
        int length = 0;
        int verdict = 0;
        Reply first;  // a reply that does not repeat its command must be this one byte for byte
    };
    int expected_length(const ReplyRequest& request) const;
    int read_exactly(const serial::Line& line, const platform::Clock& clock, unsigned char* bytes, int want,
                     const ReplyRequest& request, const std::function<bool()>& may_go_on) const;
    int read_tail(const serial::Line& line, const platform::Clock& clock, unsigned char* bytes, int room) const;

    ReplyWait wait_ = ReplyWait::full;
    bool accounts_ = false;
    Shape shapes_[reply_kinds];
};

}  // namespace update
