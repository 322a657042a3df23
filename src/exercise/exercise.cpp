// Address selection, the stop-all byte and the two-axis exercise loop.
#include "exercise/exercise.h"

#include "api/activity.h"
#include "api/globals.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace exercise {
namespace {

constexpr int select_byte = 0x01;
constexpr unsigned address_offset = 47;  // address 1 is the digit 0
constexpr int stop_all_byte = 0x21;
constexpr int pass_length = 18;
constexpr int idle_pause_ms = 10;

std::atomic<activity::Ticket> exercise_ticket{0};

// The stop is the activity's; g_test_running only shows it.
bool go_on(activity::Ticket ticket) { return !activity::stopped(ticket); }

// g_port is read at each write, so every one goes through the port current at that moment.
int select_and_send(int address, const char* command) {
    select_address(*g_port, address);
    return 2 + g_port->write_string(command);
}

void exercise_thread(void*) noexcept {
    activity::Ticket ticket = exercise_ticket.load();
    while (go_on(ticket)) {
        int sent = select_and_send(1, "MR1000\r");
        sent += select_and_send(2, "MR1000\r");
        // With no port (or a dead one) nothing goes out and every call returns at once:
        // do not spin the CPU while waiting for the stop.
        if (sent < pass_length) pause_ms(idle_pause_ms);
    }
    select_and_send(1, "GH\r");
    select_and_send(2, "GH\r");
    g_test_running.store(0);  // a stop that came while start raised the flag
    activity::release(ticket);
}

}  // namespace

void select_address(CComPort& port, int address) {
    port.write_byte(select_byte);
    // Only the low 8 bits go out: computed unsigned, so no address overflows.
    port.write_byte(static_cast<int>((static_cast<unsigned>(address) + address_offset) & 0xFFu));
}

void stop_all(CComPort& port) { port.write_byte(stop_all_byte); }

bool start(CUpdateJob& job) {
    // One writer on the port at a time: refused while an update is at work, and while a
    // previous exercise thread still finishes its pass or sends its closing commands.
    activity::Ticket ticket = activity::claim(activity::Kind::exercise);
    if (!ticket) return false;
    exercise_ticket.store(ticket);
    g_test_running.store(1);
    job.progress.store(0);
    if (!start_worker(exercise_thread, nullptr)) {
        g_test_running.store(0);
        activity::release(ticket);
        return false;
    }
    return true;
}

}  // namespace exercise
