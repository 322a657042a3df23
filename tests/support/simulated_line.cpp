/*
 * Plays the controller's end of a serial line in virtual time, without threads or real waits. A
 * write feeds its bytes to the simulated protocol, whose replies go into one queue sorted by
 * arrival time; a read moves the clock to an arrival and takes the byte. The clock moves only in
 * advance_to, which also runs the actions a test has set for the moments passed, so a hang-up can
 * fall in the middle of a read.
 */
#include "simulated_line.h"

#include <algorithm>

#include "serial/line_settings.h"

// flash_ must stay declared before protocol_, which is handed it here.
SimulatedLine::SimulatedLine(const FaultPlan& plan) : protocol_(plan, flash_, ControllerRules::relaxed()) {}

// The callbacks get this object's address, so it must outlive whatever uses the line or the clock.
serial::Line SimulatedLine::line() {
    return serial::Line{this, write, read, purge, is_open, is_gone, available, wait_available};
}

platform::Clock SimulatedLine::clock() { return platform::Clock{this, now_ms, pause_ms}; }

void SimulatedLine::start_loader() {
    // "A" and a boot table of no block: the ROM starts the loader, which then takes the erase
    // commands. What it answers is dropped.
    std::vector<unsigned char> boot = {'A', 0xAA, 0x08};
    // 25 bytes: the "A", 22 of preamble that include the key AA 08, and a zero word count that
    // ends the table.
    boot.resize(1 + 22 + 2, 0);
    for (char sector : std::string("ABCDEGHIJ")) {
        for (char c : std::string("EF") + sector + "\r") boot.push_back(static_cast<unsigned char>(c));
    }
    // Fed past take(), so the byte count that cut_write_at goes by still starts at zero.
    for (unsigned char b : boot) protocol_.feed(b, now_);
}

void SimulatedLine::at(std::int64_t at_ms, std::function<void()> action) {
    timed_.emplace_back(at_ms, std::move(action));
    // An action due now or earlier runs before at() returns.
    advance_to(now_);
}

void SimulatedLine::advance_to(std::int64_t t, bool until_hang_up) {
    for (;;) {
        auto next = std::min_element(timed_.begin(), timed_.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
        if (next == timed_.end() || next->first > t) break;
        if (next->first > now_) now_ = next->first;
        // Moved out and erased before the call: the action may call at(), which can reallocate
        // timed_, or advance the clock, which would run it a second time.
        std::function<void()> action = std::move(next->second);
        timed_.erase(next);
        action();
        if (until_hang_up && hung_up_) return;
    }
    // An action may itself have moved the clock beyond t; time must not run back.
    if (t > now_) now_ = t;
}

void SimulatedLine::take(unsigned char b) {
    wire_.push_back(b);
    SimStep step = protocol_.feed(b, now_);
    for (const std::string& command : step.commands) {
        commands_.push_back(command);
        if (on_command_) on_command_(command);
    }
    if (step.die) {
        open_ = false;
        return;
    }
    bool first_piece = true;
    for (SimReply& reply : step.replies) {
        if (rewrite_ && !step.commands.empty()) rewrite_(step.commands.back(), reply.bytes);
        arrive(reply.due_ms, reply.bytes);
        // Runs even if the rewrite emptied the reply, so a test can hold the bytes back and send
        // them later with arrive().
        if (on_reply_ && first_piece && !step.commands.empty())
            on_reply_(step.commands.back(), std::max(reply.due_ms, now_));
        first_piece = false;
    }
}

void SimulatedLine::arrive(std::int64_t at_ms, const std::vector<unsigned char>& bytes) {
    // In the order of arrival: a reply may come before a late byte of an earlier one.
    for (unsigned char r : bytes) {
        Arrival a{std::max(at_ms, now_), r};
        // upper_bound puts a byte behind those due at the same time; lower_bound would turn "OK"
        // into "KO".
        auto at = std::upper_bound(arriving_.begin(), arriving_.end(), a,
                                   [](const Arrival& x, const Arrival& y) { return x.due < y.due; });
        arriving_.insert(at, a);
    }
}

serial::WriteOutcome SimulatedLine::write(void* self, const unsigned char* bytes, int n) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    if (!line.open_) return serial::WriteOutcome::not_open;
    if (line.hung_up_) return serial::WriteOutcome::cut_short;
    for (int i = 0; i < n; ++i) {
        // The size plus one is the number of the byte about to go: with cut_at_ 3, two bytes go
        // out and the third does not. Clearing cut_at_ lets later writes through.
        if (line.cut_at_ > 0 && static_cast<long>(line.wire_.size()) + 1 == line.cut_at_) {
            line.cut_at_ = 0;
            return serial::WriteOutcome::cut_short;
        }
        line.take(bytes[i]);
        if (!line.open_) return serial::WriteOutcome::cut_short;
    }
    return serial::WriteOutcome::written;
}

int SimulatedLine::read(void* self, unsigned char* bytes, int n) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    if (!line.open_ || n <= 0) return 0;
    if (line.hung_up_) {
        line.advance_to(line.now_ + 1);  // a call that fails at once; a loop of them still sees time pass
        return 0;
    }
    // One deadline for the whole read, not one per byte: a read of five bytes that gets three
    // still lasts its full 550 ms.
    const std::int64_t deadline = line.now_ + serial::read_timeout_ms(n);
    int got = 0;
    while (got < n && !line.arriving_.empty() && line.arriving_.front().due <= deadline) {
        // Actions due at the same moment run before the byte is taken, so a hang-up then loses it.
        line.advance_to(line.arriving_.front().due, true);
        if (line.hung_up_) return got;
        bytes[got++] = line.arriving_.front().byte;
        line.arriving_.pop_front();
    }
    if (got < n) line.advance_to(deadline, true);
    return got;
}

// Bytes due later stay queued, so a late reply survives the purge as it would on a real line.
void SimulatedLine::purge(void* self) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    while (!line.arriving_.empty() && line.arriving_.front().due <= line.now_) line.arriving_.pop_front();
}

int SimulatedLine::available(void* self) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    if (!line.open_) return 0;
    int n = 0;
    for (const Arrival& a : line.arriving_) n += a.due <= line.now_ ? 1 : 0;
    return n;
}

int SimulatedLine::wait_available(void* self, int ms) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    if (!line.open_) return 0;
    if (int n = available(self); n > 0 || ms <= 0) return n;
    std::int64_t until = line.now_ + ms;
    // Wakes at the next arrival if that comes before the time-out.
    if (!line.arriving_.empty() && line.arriving_.front().due < until) until = line.arriving_.front().due;
    line.advance_to(until, true);
    return available(self);
}

bool SimulatedLine::is_open(void* self) { return static_cast<SimulatedLine*>(self)->open_; }

bool SimulatedLine::is_gone(void* self) { return static_cast<SimulatedLine*>(self)->hung_up_; }

std::int64_t SimulatedLine::now_ms(void* self) { return static_cast<SimulatedLine*>(self)->now_; }

void SimulatedLine::pause_ms(void* self, int ms) {
    SimulatedLine& line = *static_cast<SimulatedLine*>(self);
    line.advance_to(line.now_ + (ms > 0 ? ms : 0));
}
