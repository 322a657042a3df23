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

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void update(int state, int percent, double seconds) = 0;
    virtual void note(const std::string& text) = 0;
    virtual void finish(int state, int result, double seconds) = 0;
};

enum class ProgressStyle { bar, lines, report };

// bar when stdout is a terminal, else lines.
ProgressStyle default_style();
std::unique_ptr<ProgressSink> make_progress(ProgressStyle style, ByteTotals totals, const std::string& prefix = "");

// "phase 4/4 program  [########------------]  40%  1640/4132 bytes  12.5 s" (bar_width 0: no bar).
std::string progress_line(int state, int percent, double seconds, ByteTotals totals, int bar_width);

// Machine lines between a parent and its children: "@progress S P MS" and "@final S R MS".
std::string report_progress_line(int state, int percent, double seconds);
std::string report_final_line(int state, int result, double seconds);
struct ReportLine {
    enum Kind { none, progress, final_line, message } kind = none;
    int state = 0;
    int value = 0;  // percent or result
    double seconds = 0;
    std::string text;  // a message line as it came
};
ReportLine parse_report_line(const std::string& line);

bool stdout_is_terminal();

}  // namespace cli
