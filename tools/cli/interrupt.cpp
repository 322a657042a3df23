#include "interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace cli {

namespace {
// lock-free, so the handler may touch it
std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int sig) {
    g_interrupts.fetch_add(1);
    std::signal(sig, on_interrupt);  // some systems reset the handler
}
}  // namespace

void install_interrupt_handler() {
    std::signal(SIGINT, on_interrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, on_interrupt);
    // A lost terminal or ssh link (HUP) and Ctrl-\ (QUIT) stop as Ctrl-C does: the update or the
    // exercise ends by its normal stop, its report is made, the port's folder goes and so do
    // the children, where the default would end this process on the spot.
    std::signal(SIGHUP, on_interrupt);
    std::signal(SIGQUIT, on_interrupt);
#endif
}

bool interrupted() { return g_interrupts.load() > 0; }
int interrupt_count() { return g_interrupts.load(); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace cli
