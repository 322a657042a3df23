// The time the update's phases ask for: now, and a pause. A plain table of functions, so that a
// test can run the phases under a virtual clock.
#pragma once

#include <cstdint>

namespace platform {

struct Clock {
    void* context = nullptr;
    std::int64_t (*now_ms)(void* context) = nullptr;  // monotonic milliseconds
    void (*pause_ms)(void* context, int ms) = nullptr;

    std::int64_t now() const { return now_ms(context); }
    void pause(int ms) const { pause_ms(context, ms); }
};

// The system's monotonic clock and the worker threads' pause.
Clock system_clock();

}  // namespace platform
