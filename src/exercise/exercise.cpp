// Address selection, the stop-all byte and the two-axis exercise loop.
#include "api/globals.h"
#include "ostrana.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

constexpr int select_byte = 0x01;
constexpr int address_offset = 47;  // address 1 is the digit 0
constexpr int stop_all_byte = 0x21;
constexpr int pass_length = 18;
constexpr int idle_pause_ms = 10;

// The thread goes through the exports, so every call uses the port current at that moment.
void exercise_thread(void*) {
    while (g_test_running.load() == 1) {
        int sent = 0;
        set_adr(1);
        sent += 2 + sendstring("MR1000\r");
        set_adr(2);
        sent += 2 + sendstring("MR1000\r");
        // With no port (or a dead one) nothing goes out and every call returns at once:
        // do not spin the CPU while waiting for the stop.
        if (sent < pass_length) pause_ms(idle_pause_ms);
    }
    set_adr(1);
    sendstring("GH\r");
    set_adr(2);
    sendstring("GH\r");
    g_test_thread_active.store(false);
}

}  // namespace

extern "C" {

int OSTRANA_CALL set_adr(int a) {
    g_port->write_byte(select_byte);
    g_port->write_byte(a + address_offset);
    return 0;
}

int OSTRANA_CALL stop_all(void) {
    g_port->write_byte(stop_all_byte);
    return 0;
}

int OSTRANA_CALL start_test(void) {
    // One writer on the port at a time: refused while an update is at work, and while a
    // previous exercise thread still finishes its pass or sends its closing commands.
    if (g_job->busy.load()) return -1;
    bool idle = false;
    if (!g_test_thread_active.compare_exchange_strong(idle, true)) return -1;
    std::uint8_t stopped = 0;
    if (!g_test_running.compare_exchange_strong(stopped, 1)) {
        g_test_thread_active.store(false);
        return -1;
    }
    if (g_job->busy.load()) {  // start_update came in between
        g_test_running.store(0);
        g_test_thread_active.store(false);
        return -1;
    }
    g_job->progress.store(0);
    if (!start_worker(exercise_thread, nullptr)) {
        g_test_running.store(0);
        g_test_thread_active.store(false);
        return -1;
    }
    return 0;
}

}  // extern "C"
