// The host's watchdog over an update: the library waits for an erase or a write reply without
// limit, so the host stops an update whose state and progress have not moved for a time.
#pragma once

#include <string>

namespace cli {

class StallWatch {
public:
    // limit_seconds 0 watches nothing (waits for ever).
    explicit StallWatch(double limit_seconds) : limit_(limit_seconds) {}

    // Takes the state and progress seen at time now (seconds); true once they have stood
    // still for the limit. The reason then names what was awaited.
    bool observe(int state, int progress, double now);
    const std::string& reason() const { return reason_; }

private:
    double limit_;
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
