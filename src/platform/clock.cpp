#include "platform/clock.h"

#include "platform/monotonic.h"
#include "platform/worker_thread.h"

namespace platform {

namespace {

std::int64_t now_ms(void*) { return monotonic_ms(); }

void pause(void*, int ms) { pause_ms(ms); }

}  // namespace

Clock system_clock() { return Clock{nullptr, now_ms, pause}; }

}  // namespace platform
