/*
 * Turns a file read and the parse of its bytes into one verdict: a failed read decides first, then
 * the role picks the rule for the data.
 */
#include "image/image_check.h"

#include <utility>

namespace image {

namespace {

Verdict verdict_of(const ImageCheck& c, ImageRole role) {
    switch (c.read) {
    case ReadStatus::cannot_open: return Verdict::cannot_open;
    case ReadStatus::no_etx: return Verdict::no_etx;
    case ReadStatus::too_large: return Verdict::too_large;
    case ReadStatus::stopped: return Verdict::stopped;
    case ReadStatus::ok: break;
    }
    // A loader's table outcome is ignored: a single data byte passes, although its table ends as
    // short_preamble.
    if (role == ImageRole::loader) return c.data.empty() ? Verdict::no_data_byte : Verdict::passes;
    switch (c.table.end) {
    case TableEnd::terminated:
    case TableEnd::at_boundary: return Verdict::passes;
    case TableEnd::short_preamble: return Verdict::short_preamble;
    case TableEnd::header_cut: return Verdict::header_cut;
    case TableEnd::block_cut: return Verdict::block_cut;
    }
    return Verdict::passes;
}

}  // namespace

ImageCheck judge_read_image(ReadResult read, ImageRole role) {
    ImageCheck c;
    c.read = read.status;
    c.data = std::move(read.data);
    // Parsed for both roles and even after a failed read; verdict_of needs read, data and table
    // filled in before it runs.
    c.table = parse_boot_table(c.data);
    c.verdict = verdict_of(c, role);
    return c;
}

ImageCheck judge_image(const char* path, ImageRole role, const StopRequested& stop_requested) {
    return judge_read_image(read_image_file(path, stop_requested), role);
}

}  // namespace image
