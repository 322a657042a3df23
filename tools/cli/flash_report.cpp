#include "flash_report.h"

#include "words.h"

namespace cli {

JsonObject flash_result_json(const FlashResult& r, bool with_event) {
    JsonObject o;
    if (with_event) o.add("event", "result");
    o.add("port", r.port)
        .add("state", r.state)
        .add("state_word", state_token(r.state))
        .add("result", r.result)
        .add("result_word", result_token(r.result))
        .add("seconds", r.seconds)
        .add("loader", r.loader)
        .add("firmware", r.firmware)
        .add("exit_code", r.exit_code)
        .add("message", r.message);
    if (!r.advice.empty()) o.add("advice", r.advice);
    if (r.stall_reason == line_gone_reason) o.add("line_gone", true);
    else if (!r.stall_reason.empty())
        o.add("stalled", r.stall_reason);
    return o;
}

}  // namespace cli
