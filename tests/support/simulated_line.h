// The simulator's controller (tools/sim/protocol.h) on a line with a virtual clock: the phases
// talk to it through the library's Line and Clock, each byte written is fed to the protocol at
// the virtual time, its replies arrive when the protocol says, and reads wait out their
// time-outs in virtual time. Every wait, time-out and stop moment is exact and takes no time.
// Not for use by two threads at once (a worker's writes are read once the worker has ended).
// The controller runs any loader and writes anywhere (ControllerRules::relaxed): the tests'
// own images are not the sample's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "flash_model.h"
#include "platform/clock.h"
#include "protocol.h"
#include "serial/line.h"

class SimulatedLine {
public:
    explicit SimulatedLine(const FaultPlan& plan = FaultPlan{});
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    serial::Line line();
    platform::Clock clock();

    // Brings the controller to its running loader with every flash sector erased, as phases 1
    // to 3 leave it, without anything on the wire or in the commands.
    void start_loader();

    std::int64_t now() const { return now_; }
    const std::vector<unsigned char>& wire() const { return wire_; }        // every byte written
    const std::vector<std::string>& commands() const { return commands_; }  // as the protocol decoded them
    const FlashModel& flash() const { return flash_; }

    // Runs action once as the virtual time reaches at_ms.
    void at(std::int64_t at_ms, std::function<void()> action);
    // Runs action for each command the protocol decodes, as the byte completing it is written.
    void on_command(std::function<void(const std::string& command)> action) { on_command_ = std::move(action); }
    // Lets a test change what the controller answers to a command (the reply bytes, which it
    // may empty).
    void rewrite(std::function<void(const std::string& command, std::vector<std::uint8_t>& reply)> change) {
        rewrite_ = std::move(change);
    }
    // The write holding the n-th byte written (1-based) goes out only up to the byte before it.
    void cut_write_at(long n) { cut_at_ = n; }
    // Bytes from the controller that arrive at at_ms outside any reply: a stray, a reply
    // doubled or a reply of its own timing.
    void arrive(std::int64_t at_ms, const std::vector<unsigned char>& bytes);
    // Runs for each reply the controller sends (after any rewrite), with the command it answers
    // and the time its first byte arrives.
    void on_reply(std::function<void(const std::string& command, std::int64_t due_ms)> action) {
        on_reply_ = std::move(action);
    }
    // The line goes away (the port is closed).
    void close() { open_ = false; }
    // The device hangs up (an adapter pulled out) while the port stays open: a read under way
    // ends at once with what it had, later reads bring nothing within 1 ms, writes fail, and the
    // line reports itself gone.
    void hang_up() { hung_up_ = true; }

private:
    struct Arrival {
        std::int64_t due;
        unsigned char byte;
    };
    static serial::WriteOutcome write(void* self, const unsigned char* bytes, int n);
    static int read(void* self, unsigned char* bytes, int n);
    static void purge(void* self);
    static bool is_open(void* self);
    static bool is_gone(void* self);
    static int available(void* self);
    static int wait_available(void* self, int ms);
    static std::int64_t now_ms(void* self);
    static void pause_ms(void* self, int ms);

    void advance_to(std::int64_t t, bool until_hang_up = false);
    void take(unsigned char b);

    FlashModel flash_;
    SimProtocol protocol_;
    std::int64_t now_ = 0;
    bool open_ = true;
    bool hung_up_ = false;
    long cut_at_ = 0;
    std::deque<Arrival> arriving_;
    std::vector<unsigned char> wire_;
    std::vector<std::string> commands_;
    std::vector<std::pair<std::int64_t, std::function<void()>>> timed_;
    std::function<void(const std::string&)> on_command_;
    std::function<void(const std::string&, std::vector<std::uint8_t>&)> rewrite_;
    std::function<void(const std::string&, std::int64_t)> on_reply_;
};
