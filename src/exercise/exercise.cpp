// Address selection, the stop-all byte and the two-axis exercise loop.
#include "api/activity.h"
#include "api/globals.h"
#include "api/guard.h"
#include "ostrana.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

constexpr int select_byte = 0x01;
constexpr unsigned address_offset = 47;  // address 1 is the digit 0
constexpr int stop_all_byte = 0x21;
constexpr int pass_length = 18;
constexpr int idle_pause_ms = 10;

std::atomic<activity::Ticket> exercise_ticket{0};

// The stop is the activity's; g_test_running only shows it.
bool go_on(activity::Ticket ticket) { return !activity::stopped(ticket); }

// The thread goes through the exports, so every call uses the port current at that moment.
void exercise_thread(void*) noexcept {
    activity::Ticket ticket = exercise_ticket.load();
    while (go_on(ticket)) {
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
    g_test_running.store(0);  // a stop that came while start_test raised the flag
    activity::release(ticket);
}

}  // namespace

extern "C" {

int OSTRANA_CALL set_adr(int a) noexcept {
    return guarded([a] {
        g_port->write_byte(select_byte);
        // Only the low 8 bits go out: computed unsigned, so no address overflows.
        g_port->write_byte(static_cast<int>((static_cast<unsigned>(a) + address_offset) & 0xFFu));
        return 0;
    });
}

int OSTRANA_CALL stop_all(void) noexcept {
    return guarded([] {
        g_port->write_byte(stop_all_byte);
        return 0;
    });
}

int OSTRANA_CALL start_test(void) noexcept {
    return guarded([] {
        // One writer on the port at a time: refused while an update is at work, and while a
        // previous exercise thread still finishes its pass or sends its closing commands.
        activity::Ticket ticket = activity::claim(activity::Kind::exercise);
        if (!ticket) return -1;
        exercise_ticket.store(ticket);
        g_test_running.store(1);
        g_job->progress.store(0);
        if (!start_worker(exercise_thread, nullptr)) {
            g_test_running.store(0);
            activity::release(ticket);
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
