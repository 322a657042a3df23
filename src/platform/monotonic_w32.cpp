#include <windows.h>

#include <atomic>

#include "platform/monotonic.h"

namespace platform {

namespace {

// Read once; a plain atomic, not a guarded local static (whose guard would make the runtime
// create a lock semaphore in each load of the library, never closed).
std::atomic<std::int64_t> known_rate{0};

// The performance counter runs at a fixed rate from boot, unaffected by the wall clock; it is
// present on every system since XP.
std::int64_t counter_rate() {
    std::int64_t rate = known_rate.load(std::memory_order_relaxed);
    if (rate == 0) {
        LARGE_INTEGER asked;
        QueryPerformanceFrequency(&asked);
        rate = asked.QuadPart;
        known_rate.store(rate, std::memory_order_relaxed);
    }
    return rate;
}

std::int64_t counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace

std::int64_t monotonic_ms() {
    const std::int64_t rate = counter_rate();
    std::int64_t ticks = counter();
    // In two parts, so the product never overflows however long the system has run.
    return ticks / rate * 1000 + ticks % rate * 1000 / rate;
}

double monotonic_seconds() {
    const std::int64_t rate = counter_rate();
    std::int64_t ticks = counter();
    return static_cast<double>(ticks / rate) + static_cast<double>(ticks % rate) / static_cast<double>(rate);
}

}  // namespace platform
