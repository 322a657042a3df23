#include "interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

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
#else
    std::signal(SIGBREAK, on_interrupt);  // Ctrl-Break stops as Ctrl-C does, not on the spot
#endif
}

bool interrupted() { return g_interrupts.load() > 0; }

// On Windows a plain Sleep: this toolchain's sleep_for reads the wall clock.
void sleep_ms(int ms) {
#if defined(_WIN32)
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

}  // namespace cli
