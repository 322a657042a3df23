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
    std::string stall_reason;  // the watchdog stopped it: what was awaited
    int progress = 0;          // the last percentage seen before the end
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

// Machine lines between a parent and its children: "@progress S P MS" and "@final S R MS",
// and "@stall TEXT" (the watchdog's reason) and "@advice TEXT" ahead of the final line.
std::string report_progress_line(int state, int percent, double seconds);
std::string report_final_line(int state, int result, double seconds);
struct ReportLine {
    enum class Kind { none, progress, final_line, message, stall, advice } kind = Kind::none;
    int state = 0;
    int value = 0;  // percent or result
    double seconds = 0;
    std::string text;  // a message line as it came
};
ReportLine parse_report_line(const std::string& line);

bool stdout_is_terminal();
// The width of the terminal on stdout (at least 20; 80 when unknown, $COLUMNS first).
int terminal_columns();
// Lets the terminal on stdout take cursor sequences (Windows: virtual-terminal output);
// false where it cannot, and the host then shows plain lines.
bool terminal_takes_sequences();
// text cut to fit a line of the terminal
std::string fit_to_width(const std::string& text, int columns);

}  // namespace cli
