#include "image/image_check.h"

#include <cstdio>

namespace image {

namespace {

const char* line_rules =
    "its lines must end in CR (lines ended by LF alone read as one unfinished line) "
    "and its hex digits must be upper case";

std::string problem_of(const ImageCheck& c, ImageRole role) {
    char text[256];
    switch (c.read) {
    case ReadStatus::cannot_open:
        return "cannot be opened: it does not exist, cannot be read, or is not a regular file";
    case ReadStatus::no_etx:
        return "ends before its ETX (0x03): the file is cut short, or it is not an ASCII-hex image";
    case ReadStatus::too_large:
        std::snprintf(text, sizeof text,
                      "holds more than %zu data bytes (64 MiB), more than any controller of this kind", max_data_bytes);
        return text;
    case ReadStatus::stopped: return "reading it was stopped";
    case ReadStatus::ok: break;
    }
    if (role == ImageRole::loader) {
        if (c.data.empty()) return std::string("holds no data byte: ") + line_rules;
        return "";
    }
    const BootTable& t = c.table;
    switch (t.end) {
    case TableEnd::terminated:
    case TableEnd::at_boundary: return "";
    case TableEnd::short_preamble:
        std::snprintf(text, sizeof text,
                      "holds %zu data bytes, fewer than the %zu of a boot table's preamble: ", c.data.size(),
                      preamble_length);
        return text + std::string(line_rules);
    case TableEnd::header_cut:
        std::snprintf(text, sizeof text, "the block header at data byte %zu is cut short: the file is cut short",
                      t.cut_header);
        return text;
    case TableEnd::block_cut: {
        const BootBlock& b = t.last;
        std::snprintf(text, sizeof text, "the block at 0x%X holds %zu of its %u words: the file is cut short",
                      static_cast<unsigned>(b.address), b.held / 2, static_cast<unsigned>(b.words));
        return text;
    }
    }
    return "";
}

}  // namespace

ImageCheck check_read_image(ReadResult read, ImageRole role) {
    ImageCheck c;
    c.read = read.status;
    c.data = std::move(read.data);
    c.table = parse_boot_table(c.data);
    c.problem = problem_of(c, role);
    return c;
}

ImageCheck check_image(const char* path, ImageRole role, const StopRequested& stop_requested) {
    return check_read_image(read_image_file(path, stop_requested), role);
}

}  // namespace image
