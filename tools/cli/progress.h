// Showing an update as it goes: a bar per phase on a terminal, plain lines elsewhere
// (one per phase change and per 10 % step), or machine lines for a parent process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cli {

// Data bytes of the two images: phases 1 and 4 count in them (0: unknown).
struct ByteTotals {
    std::uint32_t loader = 0;
    std::uint32_t firmware = 0;
};

// How an update ended, as the host saw it.
struct FinalReport {
    int state = 0;
    int result = 0;
    double seconds = 0;
    std::string stall_reason;  // the watchdog stopped it: what was awaited; or line_gone_reason
    int progress = 0;          // the last percentage seen before the end
    // The highest phase-3 step polled before phase 4 began (-1: none seen, or phase 4 never began),
    // and whether the library let a failed reply to the erase of G to J pass (--no-sectors-g-j):
    // then a phase 4 that began with the later sectors' steps unseen may mean they are not erased.
    int erase_step_seen = -1;
    bool early_end_passes = false;
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void update(int state, int percent, double seconds) = 0;
    virtual void note(const std::string& text) = 0;
    virtual void finish(const FinalReport& report) = 0;
};

// quiet: the final line only; json: one object per progress step and note (the caller
// prints the final object, which knows more than the display).
enum class ProgressStyle { bar, lines, report, json, quiet };

// bar when stdout is a terminal that takes cursor sequences, else lines.
ProgressStyle default_style();
// port is the label JSON lines carry.
std::unique_ptr<ProgressSink> make_progress(ProgressStyle style, ByteTotals totals, const std::string& prefix = "",
                                            const std::string& port = "");

// "phase 4/4 program  [########------------]  40%  1640/4132 bytes  12.5 s" (bar_width 0: no bar).
std::string progress_line(int state, int percent, double seconds, ByteTotals totals, int bar_width);

}  // namespace cli
