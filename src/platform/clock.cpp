#include "platform/clock.h"

#include <chrono>

#include "platform/worker_thread.h"

namespace {

std::int64_t now_ms(void*) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void pause(void*, int ms) { pause_ms(ms); }

}  // namespace

Clock system_clock() { return Clock{nullptr, now_ms, pause}; }
