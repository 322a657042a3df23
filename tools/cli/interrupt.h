// Ctrl-C (SIGINT, and SIGTERM on POSIX) as a flag the polling loops look at.
#pragma once

namespace cli {

void install_interrupt_handler();
bool interrupted();
int interrupt_count();
void sleep_ms(int ms);

}  // namespace cli
