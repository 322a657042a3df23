// Ctrl-C and the other stop signals (SIGINT, SIGTERM; on POSIX SIGHUP and SIGQUIT too) as a
// flag the polling loops look at.
#pragma once

namespace cli {

void install_interrupt_handler();
bool interrupted();
void sleep_ms(int ms);

}  // namespace cli
