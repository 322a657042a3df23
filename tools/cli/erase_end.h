// How far the erase got, as the host can tell it: the sector whose erase reply failed (result
// -8, from the progress step the update ended at), or, where the library let a failed reply to
// the erase of G to J end the erase as a success (--no-sectors-g-j), the first sector whose step
// the host did not see before phase 4 began.
#pragma once

#include <string>

#include "json.h"
#include "progress.h"

namespace cli {

// The sector whose erase a phase-3 step stands for: 85 G, 90 H, 95 I, 97 J; 0 for another step.
char sector_of_step(int progress);

struct EraseEnd {
    char sector = 0;       // 'G' to 'J': the erase ended there, it and the later sectors unerased (not
                           // certain: seems to have); 0: not seen to end early
    bool certain = false;  // true: the library said so (result -8); false: only the polled steps suggest it
};

// The erase's end as the report tells it. With the early end passed, a phase 4 that began after
// the step of sector J was seen tells nothing: J's refusal and its "OK" look alike to the host.
EraseEnd erase_end_of(const FinalReport& r);

// The sectors from `from` to J in words: "sectors G to J", "sectors I and J", "sector J".
std::string sectors_from(char from);

// The final line: final_message() of the state, result and stall, with the erase's end told
// ("phase 3 failed: sector H did not answer its erase "OK": sectors H to J are not erased (-8)").
std::string outcome_message(const FinalReport& r);

// The erase's end in the final JSON object: "erase_ended_at" ("G" to "J", or null),
// "unerased_sectors" (the letters, [] for none known) and "no_sectors_g_j" (the early end passed).
void add_erase_end(JsonObject& o, const FinalReport& r);

}  // namespace cli
