/*
 * Builds the JSON object that tells how one port's flash ended, and the line that identifies an
 * image. flash_result_json() writes a fixed run of fields, with the helpers adding each image's
 * identity and the erase's end, then appends advice and stall fields only when there is something
 * to tell.
 */
#include "flash_report.h"

#include "erase_end.h"
#include "words.h"

namespace cli {

namespace {

// "<name>_bytes" and "<name>_sha256" of an image, null when it was not read.
void add_identity(JsonObject& o, const std::string& name, const FileDigest& d) {
    const std::string bytes = name + "_bytes", sha = name + "_sha256";
    // Null rather than the default size 0, which would read as an empty file.
    if (!d.read) {
        o.add_null(bytes.c_str()).add_null(sha.c_str());
        return;
    }
    o.add(bytes.c_str(), static_cast<long>(d.size)).add(sha.c_str(), d.sha256);
}

}  // namespace

std::string image_identity(const std::string& role, const std::string& path, const FileDigest& d) {
    if (!d.read) return role + " " + path;
    return role + " " + path + ": " + counted(d.size, "byte") + ", sha256 " + d.sha256;
}

JsonObject flash_result_json(const FlashResult& r, bool with_event) {
    JsonObject o;
    // Left out for objects nested in the summary's list, where the summary carries the event.
    if (with_event) o.add("event", "result");
    o.add("port", r.port)
        .add("state", r.outcome.state)
        .add("state_word", state_token(r.outcome.state))
        .add("result", r.outcome.result)
        .add("result_word", result_token(r.outcome.result))
        .add("seconds", r.outcome.seconds)
        .add("loader", r.loader);
    add_identity(o, "loader", r.loader_digest);
    o.add("firmware", r.firmware);
    add_identity(o, "firmware", r.firmware_digest);
    o.add("exit_code", r.exit_code).add("message", r.message);
    add_erase_end(o, r.outcome);
    if (!r.advice.empty()) o.add("advice", r.advice);
    const std::string& stall = r.outcome.stall_reason;
    // A lost line gets its own flag in place of "stalled"; the two never appear together.
    if (stall == line_gone_reason) o.add("line_gone", true);
    else if (!stall.empty())
        o.add("stalled", stall);
    return o;
}

}  // namespace cli
