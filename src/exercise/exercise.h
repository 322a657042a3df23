// Address selection, the stop-all byte and the two-axis exercise loop on the controllers' line.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "serial/line.h"

namespace exercise {

// 0x01, then the low 8 bits of address + 47: the controller the following bytes are meant for.
// Two writes of one byte; true when both went out.
bool select_address(const serial::Line& line, int address);
// The one byte that stops every controller on the line.
void stop_all(const serial::Line& line);

// The line that is current at this moment; asked before each write of the exercise.
using CurrentLine = serial::Line (*)();

// What the caller shows of a start, run under the exercise's claim before its thread exists.
using OnClaimed = void (*)();

// Claims the activity for the exercise, raises `running_view` (lowered again as the thread ends),
// calls `on_claimed` and starts the exercise thread, which writes to the line current at each of
// its writes and pauses on `clock` while nothing goes out; false when refused (another activity
// is at work or winding down) or when no thread could be started.
bool start(CurrentLine current_line, platform::Clock clock, std::atomic<std::uint8_t>& running_view,
           OnClaimed on_claimed);

}  // namespace exercise
