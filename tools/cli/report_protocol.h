// The lines a child flash process reports to its parent (ostrana flash on several ports).
#pragma once

#include <string>

namespace cli {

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

}  // namespace cli
