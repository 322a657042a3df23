#include <windows.h>

#include "platform/monotonic.h"

namespace {

// The performance counter runs at a fixed rate from boot, unaffected by the wall clock; it is
// present on every system since XP.
std::int64_t counter_rate() {
    LARGE_INTEGER rate;
    QueryPerformanceFrequency(&rate);
    return rate.QuadPart;
}

std::int64_t counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace

std::int64_t monotonic_ms() {
    static const std::int64_t rate = counter_rate();
    std::int64_t ticks = counter();
    // In two parts, so the product never overflows however long the system has run.
    return ticks / rate * 1000 + ticks % rate * 1000 / rate;
}

double monotonic_seconds() {
    static const std::int64_t rate = counter_rate();
    std::int64_t ticks = counter();
    return static_cast<double>(ticks / rate) + static_cast<double>(ticks % rate) / static_cast<double>(rate);
}
