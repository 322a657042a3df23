// The lines a child flash process reports to its parent (ostrana flash on several ports).
#pragma once

#include <string>

#include "progress.h"

namespace cli {

// Machine lines between a parent and its children: "@progress S P MS" and
// "@final S R MS P E" (P the progress it ended at, E the erase step seen before phase 4, -1 for
// none), and "@stall TEXT" (the watchdog's reason) and "@advice TEXT" ahead of the final line.
std::string report_progress_line(int state, int percent, double seconds);
std::string report_final_line(const FinalReport& r);
struct ReportLine {
    enum class Kind { none, progress, final_line, message, stall, advice } kind = Kind::none;
    int state = 0;
    int value = 0;  // percent or result
    double seconds = 0;
    int progress = 0;     // a final line's
    int erase_step = -1;  // a final line's
    std::string text;     // a message line as it came
};
ReportLine parse_report_line(const std::string& line);

}  // namespace cli
