#include "report_protocol.h"

#include <sstream>
#include <utility>

namespace cli {

std::string report_progress_line(int state, int percent, double seconds) {
    // The cast drops fractions of a millisecond: 1.2345 s goes out as 1234.
    return "@progress " + std::to_string(state) + " " + std::to_string(percent) + " " +
           std::to_string(static_cast<long>(seconds * 1000));
}

std::string report_final_line(const FinalReport& r) {
    return "@final " + std::to_string(r.state) + " " + std::to_string(r.result) + " " +
           std::to_string(static_cast<long>(r.seconds * 1000)) + " " + std::to_string(r.progress) + " " +
           std::to_string(r.erase_step_seen);
}

ReportLine parse_report_line(const std::string& line) {
    ReportLine r;
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    long ms = 0;
    if (tag == "@progress" || tag == "@final") {
        if (in >> r.state >> r.value >> ms) {
            r.kind = tag == "@final" ? ReportLine::Kind::final_line : ReportLine::Kind::progress;
            r.seconds = static_cast<double>(ms) / 1000.0;
            if (r.kind == ReportLine::Kind::final_line && !(in >> r.progress >> r.erase_step)) {
                r.progress = 0;
                r.erase_step = -1;
            }
            return r;
        }
    }
    for (auto tagged :
         {std::make_pair("@stall ", ReportLine::Kind::stall), std::make_pair("@advice ", ReportLine::Kind::advice)}) {
        std::string t = tagged.first;
        if (line.compare(0, t.size(), t) == 0) {
            r.kind = tagged.second;
            r.text = line.substr(t.size());
            return r;
        }
    }
    if (!line.empty()) {
        r.kind = ReportLine::Kind::message;
        r.text = line;
    }
    return r;
}

}  // namespace cli
