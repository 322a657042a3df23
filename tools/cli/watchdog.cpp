#include "watchdog.h"

#include <cstdio>

namespace cli {

char erase_sector_at(int progress) {
    // the library shows the progress of a sector before it sends its erase command
    struct Step {
        int from;
        char sector;
    };
    static const Step steps[] = {{97, 'J'}, {95, 'I'}, {90, 'H'}, {85, 'G'}, {80, 'E'},
                                 {60, 'D'}, {40, 'C'}, {20, 'B'}, {0, 'A'}};
    for (const Step& s : steps)
        if (progress >= s.from) return s.sector;
    return 'A';
}

std::string awaited_words(int state, int progress) {
    switch (state) {
    case 1: return "the loader download (echo of the ROM boot loader at " + std::to_string(progress) + " %)";
    case 2: return "the identification of the loader";
    case 3: return std::string("the erase of sector ") + erase_sector_at(progress);
    case 4: return "a data frame or its write at " + std::to_string(progress) + " % of the firmware";
    default: return "the start of the update";
    }
}

bool StallWatch::observe(int state, int progress, double now) {
    if (state != state_ || progress != progress_) {
        state_ = state;
        progress_ = progress;
        since_ = now;
        return false;
    }
    if (limit_ <= 0 || now - since_ < limit_) return false;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", limit_);
    reason_ = "no answer to " + awaited_words(state, progress) + " for " + seconds + " s";
    return true;
}

}  // namespace cli
