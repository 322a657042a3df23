// Ctrl-C and the other stop signals (those of catch_stop_signals(), console.h) as a flag the
// polling loops look at.
#pragma once

#include "console.h"  // sleep_ms()

namespace cli {

void install_interrupt_handler();
bool interrupted();

}  // namespace cli
