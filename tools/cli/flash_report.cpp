#include "flash_report.h"

#include "erase_end.h"
#include "words.h"

namespace cli {

JsonObject flash_result_json(const FlashResult& r, bool with_event) {
    JsonObject o;
    if (with_event) o.add("event", "result");
    o.add("port", r.port)
        .add("state", r.outcome.state)
        .add("state_word", state_token(r.outcome.state))
        .add("result", r.outcome.result)
        .add("result_word", result_token(r.outcome.result))
        .add("seconds", r.outcome.seconds)
        .add("loader", r.loader)
        .add("firmware", r.firmware)
        .add("exit_code", r.exit_code)
        .add("message", r.message);
    add_erase_end(o, r.outcome);
    if (!r.advice.empty()) o.add("advice", r.advice);
    const std::string& stall = r.outcome.stall_reason;
    if (stall == line_gone_reason) o.add("line_gone", true);
    else if (!stall.empty())
        o.add("stalled", stall);
    return o;
}

}  // namespace cli
