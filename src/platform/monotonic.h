// The one clock for every elapsed time: monotonic, whatever the wall clock does. (On Windows the
// C++ library's steady_clock reads the wall clock with this toolchain.)
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary point; never steps back or jumps with the wall clock.
std::int64_t monotonic_ms();

// Seconds since an arbitrary point, with the clock's full resolution.
double monotonic_seconds();

}  // namespace platform
