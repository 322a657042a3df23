#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace cli {

namespace {
// lock-free, so the handler may touch it
std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int sig) {
    g_interrupts.fetch_add(1);
    std::signal(sig, on_interrupt);  // some systems reset the handler
}
}  // namespace

void install_interrupt_handler() { catch_stop_signals(on_interrupt); }

bool interrupted() { return g_interrupts.load() > 0; }

}  // namespace cli
