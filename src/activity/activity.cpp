#include "activity/activity.h"

#include <atomic>
#include <thread>

#include "platform/monotonic.h"

namespace activity {
namespace {

// bits 0-1: the kind; bit 2: stopped by the host; bit 3: winding down; bit 4: closed for good (the
// library is leaving); above: a generation, so a claim's holder never mistakes a later claim for
// its own.
constexpr std::uint32_t kind_mask = 0x3;
constexpr std::uint32_t stopped_bit = 0x4;
constexpr std::uint32_t winding_bit = 0x8;
constexpr std::uint32_t closed_bit = 0x10;
constexpr std::uint32_t generation_step = 0x20;
constexpr std::uint32_t generation_mask = ~(generation_step - 1);

std::atomic<std::uint32_t> word{0};

Kind kind_of(std::uint32_t w) { return static_cast<Kind>(w & kind_mask); }
bool same_claim(std::uint32_t w, Ticket t) {
    return t != 0 && (w & generation_mask) == (t & generation_mask) && kind_of(w) == kind_of(t);
}

}  // namespace

Ticket claim(Kind kind) {
    if (kind == Kind::none) return 0;
    // An update past its decision writes its final state and releases: a handful of stores.
    // Bounded all the same, so that no start can hang on a thread the system stopped.
    const std::int64_t give_up = platform::monotonic_ms() + 2000;
    std::uint32_t w = word.load();
    for (;;) {
        if (w & closed_bit) return 0;
        if (kind_of(w) == Kind::none) {
            std::uint32_t next = ((w & generation_mask) + generation_step) | static_cast<std::uint32_t>(kind);
            if (next < generation_step) next = generation_step | static_cast<std::uint32_t>(kind);  // wrapped
            if (word.compare_exchange_weak(w, next)) return next;
            continue;
        }
        bool leaving = kind_of(w) == Kind::update && (w & winding_bit);
        if (!leaving || platform::monotonic_ms() > give_up) return 0;
        std::this_thread::yield();
        w = word.load();
    }
}

void release(Ticket ticket) {
    std::uint32_t w = word.load();
    while (same_claim(w, ticket)) {
        if (word.compare_exchange_weak(w, w & (generation_mask | closed_bit))) return;
    }
}

void close_for_good() { word.fetch_or(closed_bit); }

bool stop(bool update, bool exercise) {
    std::uint32_t w = word.load();
    for (;;) {
        Kind k = kind_of(w);
        bool reaches = (k == Kind::update && update) || (k == Kind::exercise && exercise);
        if (!reaches || (w & (stopped_bit | winding_bit))) return false;
        if (word.compare_exchange_weak(w, w | stopped_bit)) return true;
    }
}

bool stopped(Ticket ticket) {
    std::uint32_t w = word.load();
    return same_claim(w, ticket) && (w & stopped_bit);
}

bool wind_down(Ticket ticket) {
    std::uint32_t w = word.load();
    while (same_claim(w, ticket)) {
        if (word.compare_exchange_weak(w, w | winding_bit)) return (w & stopped_bit) != 0;
    }
    return false;
}

Kind current() { return kind_of(word.load()); }

}  // namespace activity
