#include "erase_end.h"

#include "ostrana.h"
#include "words.h"

namespace cli {

namespace {

// Each step of the last four sectors; a failed reply leaves the progress at its sector's step.
struct SectorStep {
    int progress;
    char sector;
};
constexpr SectorStep late_sectors[] = {{85, 'G'}, {90, 'H'}, {95, 'I'}, {97, 'J'}};
constexpr int first_late_step = 85;
constexpr int step_of_j = 97;

}  // namespace

char sector_of_step(int progress) {
    for (const SectorStep& s : late_sectors)
        if (s.progress == progress) return s.sector;
    return 0;
}

EraseEnd erase_end_of(const FinalReport& r) {
    EraseEnd end;
    if (r.result == OSTRANA_RESULT_ERASE_ENDED) {
        end.sector = sector_of_step(r.progress);
        end.certain = true;
        return end;
    }
    if (!r.early_end_passes || r.erase_step_seen < 0 || r.erase_step_seen >= step_of_j) return end;
    // Phase 4 began before the step of the next sector was seen. A refusal comes at once while
    // an erase takes its time, so the sector last seen was likely erased and the next one refused;
    // or the next erases were each quicker than a poll.
    if (r.erase_step_seen < first_late_step) {
        end.sector = 'G';
        return end;
    }
    for (const SectorStep& s : late_sectors)
        if (s.progress > r.erase_step_seen) {
            end.sector = s.sector;
            break;
        }
    return end;
}

std::string sectors_from(char from) {
    if (from == 'J') return "sector J";
    if (from == 'I') return "sectors I and J";
    return std::string("sectors ") + from + " to J";
}

std::string outcome_message(const FinalReport& r) {
    const std::string base = final_message(r.state, r.result, r.stall_reason);
    const EraseEnd end = erase_end_of(r);
    if (!end.sector || !r.stall_reason.empty()) return base;
    if (end.certain)
        return "phase 3 failed: sector " + std::string(1, end.sector) +
               " did not answer its erase \"OK\": " + sectors_from(end.sector) + (end.sector == 'J' ? " is" : " are") +
               " not erased (" + std::to_string(r.result) + ")";
    return base + "; the erase seems to have ended at sector " + std::string(1, end.sector) +
           " (--no-sectors-g-j): " + sectors_from(end.sector) + " may not be erased";
}

void add_erase_end(JsonObject& o, const FinalReport& r) {
    const EraseEnd end = erase_end_of(r);
    if (end.sector) o.add("erase_ended_at", std::string(1, end.sector));
    else
        o.add_null("erase_ended_at");
    std::string list = "[";
    if (end.sector)
        for (char c = end.sector; c <= 'J'; ++c) list += std::string(list.size() > 1 ? "," : "") + "\"" + c + "\"";
    o.add_raw("unerased_sectors", list + "]");
    o.add("no_sectors_g_j", r.early_end_passes);
}

}  // namespace cli
