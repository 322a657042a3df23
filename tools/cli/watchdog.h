// The host's watchdog over an update: the library waits for an erase or a write reply without
// limit, so the host stops an update whose state and progress have stood still for longer than
// the library's own exchanges in that step can take, plus the answer time-out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image/boot_table_parse.h"

namespace cli {

// The longest time, in seconds, that the library's exchanges can take while the update shows one
// state and progress, with a controller that answers each of them within the port's read
// time-out: every write at its write time-out, every read at its read time-out. Derived from the
// images' sizes and the firmware's block layout; without a layout, from the densest layout the
// firmware's size allows.
class StepPlan {
public:
    // The largest images the library takes, of the densest layout: a watchdog that hardly stops.
    StepPlan();
    // The layout of a whole firmware table, walked in its data (no list of its blocks is made).
    StepPlan(std::size_t loader_bytes, const std::vector<unsigned char>& firmware_data);
    // The firmware's size only (its layout unknown): the plan above, of the largest images.
    StepPlan(std::size_t loader_bytes, std::size_t firmware_bytes);

    double work_seconds(int state, int progress) const;

private:
    void add_block(const image::BootBlock& b);

    std::size_t loader_bytes_;
    std::size_t firmware_bytes_;
    std::vector<double> program_ms_;  // phase 4, by progress 0 to 100; empty: layout unknown
};

// The least answer time-out (seconds): a sound update has still stretches of up to 3 s (five
// identify tries, the pauses of the loader download). 0 waits for ever.
constexpr double min_answer_timeout = 5;
inline bool answer_timeout_allowed(double seconds) { return seconds == 0 || seconds >= min_answer_timeout; }

// The time the watchdog allows a step: its work plus the answer time-out.
double step_allowance(const StepPlan& plan, int state, int progress, double answer_timeout);

class StallWatch {
public:
    // answer_timeout 0 watches nothing (waits for ever).
    explicit StallWatch(double answer_timeout, StepPlan plan = StepPlan()) : limit_(answer_timeout), plan_(plan) {}

    // Takes the state and progress seen at time now (seconds); true once they have stood still
    // for the step's allowance. The reason then names what was awaited.
    bool observe(int state, int progress, double now);
    const std::string& reason() const { return reason_; }

private:
    double limit_;
    StepPlan plan_;
    int state_ = -100;
    int progress_ = -1;
    double since_ = 0;
    std::string reason_;
};

// What the update waits for in a state at a progress: "the erase of sector C",
// "a data frame or its write at 40 % of the firmware", ...
std::string awaited_words(int state, int progress);

// The sector whose erase is under way at an erase progress ('A' to 'J', no 'F').
char erase_sector_at(int progress);

}  // namespace cli
