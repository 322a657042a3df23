// The final object of a flash in JSON, for one port and for the summary of several.
#pragma once

#include <string>

#include "file_digest.h"
#include "json.h"
#include "progress.h"

namespace cli {

struct FlashResult {
    std::string port;     // as the user named it
    FinalReport outcome;  // how the update ended (all zero when it did not start)
    std::string loader, firmware;
    FileDigest loader_digest, firmware_digest;  // not read: null in JSON
    int exit_code = 0;
    std::string message;  // the final line in words, or why the update did not start
    std::string advice;   // what to do ("" on success)
};

// {"event":"result","port":...,"state":N,"state_word":...,"result":N,"result_word":...,
//  "seconds":x,"loader":...,"loader_bytes":N,"loader_sha256":...,"firmware":...,"firmware_bytes":N,
//  "firmware_sha256":...,"exit_code":N,"message":...,"erase_ended_at":...,
//  "unerased_sectors":[...],"no_sectors_g_j":B[,"advice"][,"stalled"|"line_gone"]}
JsonObject flash_result_json(const FlashResult& r, bool with_event = true);

// "loader loader.hex: 1594 bytes, sha256 <64 hex digits>" (the path alone when it was not read).
std::string image_identity(const std::string& role, const std::string& path, const FileDigest& d);

}  // namespace cli
