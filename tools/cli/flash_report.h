// The final object of a flash in JSON, for one port and for the summary of several.
#pragma once

#include <string>

#include "json.h"
#include "progress.h"

namespace cli {

struct FlashResult {
    std::string port;     // as the user named it
    FinalReport outcome;  // how the update ended (all zero when it did not start)
    std::string loader, firmware;
    int exit_code = 0;
    std::string message;  // the final line in words, or why the update did not start
    std::string advice;   // what to do ("" on success)
};

// {"event":"result","port":...,"state":N,"state_word":...,"result":N,"result_word":...,
//  "seconds":x,"loader":...,"firmware":...,"exit_code":N,"message":...,"erase_ended_at":...,
//  "unerased_sectors":[...],"no_sectors_g_j":B[,"advice"][,"stalled"|"line_gone"]}
JsonObject flash_result_json(const FlashResult& r, bool with_event = true);

}  // namespace cli
