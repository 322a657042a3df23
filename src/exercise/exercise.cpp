// Address selection, the stop-all byte and the two-axis exercise loop.
#include "exercise/exercise.h"

#include <cstring>

#include "activity/activity.h"
#include "platform/worker_thread.h"

namespace exercise {
namespace {

constexpr unsigned char select_byte = 0x01;
constexpr unsigned address_offset = 47;  // address 1 is the digit 0
constexpr unsigned char stop_all_byte = 0x21;
// A pass: both axes selected (the select byte and the address digit), each sent the move.
constexpr char move_command[] = "MR1000\r";
constexpr int select_length = 2;
constexpr int axes = 2;
constexpr int pass_length = axes * (select_length + static_cast<int>(sizeof move_command - 1));
static_assert(pass_length == 18, "a pass is 18 bytes on the wire");
constexpr int idle_pause_ms = 10;

struct Run {
    activity::Ticket ticket;
    CurrentLine current_line;
    platform::Clock clock;
    std::atomic<std::uint8_t>* running_view;
};
// Written by start under the exercise's claim, before the thread exists; the thread copies it
// first. A previous thread no longer reads it once its claim is released.
Run next_run{};

// The stop is the activity's; the running view only shows it.
bool go_on(activity::Ticket ticket) { return !activity::stopped(ticket); }

// The line is asked for at each write, so every one goes through the line current at that moment.
int select_and_send(CurrentLine current_line, int address, const char* command) {
    int sent = select_address(current_line(), address) ? 2 : 0;
    if (current_line().write_text(command) == serial::WriteOutcome::written)
        sent += static_cast<int>(std::strlen(command));
    return sent;
}

void exercise_thread(void*) noexcept {
    const Run run = next_run;
    while (go_on(run.ticket)) {
        int sent = select_and_send(run.current_line, 1, move_command);
        sent += select_and_send(run.current_line, 2, move_command);
        // With no port (or a dead one) nothing goes out and every call returns at once:
        // do not spin the CPU while waiting for the stop.
        if (sent < pass_length) run.clock.pause(idle_pause_ms);
    }
    select_and_send(run.current_line, 1, "GH\r");
    select_and_send(run.current_line, 2, "GH\r");
    run.running_view->store(0);  // a stop that came while start raised the flag
    activity::release(run.ticket);
}

}  // namespace

bool select_address(const serial::Line& line, int address) {
    // Only the low 8 bits go out: computed unsigned, so no address overflows.
    const unsigned char digit = static_cast<unsigned char>((static_cast<unsigned>(address) + address_offset) & 0xFFu);
    bool selected = line.write_all(&select_byte, 1) == serial::WriteOutcome::written;
    return line.write_all(&digit, 1) == serial::WriteOutcome::written && selected;
}

void stop_all(const serial::Line& line) { line.write_all(&stop_all_byte, 1); }

bool start(CurrentLine current_line, platform::Clock clock, std::atomic<std::uint8_t>& running_view,
           OnClaimed on_claimed) {
    // One writer on the port at a time: refused while an update is at work, and while a
    // previous exercise thread still finishes its pass or sends its closing commands.
    activity::Ticket ticket = activity::claim(activity::Kind::exercise);
    if (!ticket) return false;
    next_run = Run{ticket, current_line, clock, &running_view};
    running_view.store(1);
    on_claimed();
    if (!platform::start_worker(exercise_thread, nullptr)) {
        running_view.store(0);
        activity::release(ticket);
        return false;
    }
    return true;
}

}  // namespace exercise
