// The words of an image check's verdict, for the tools: the library decides by the verdict.
#include <cstdio>

#include "image/image_check.h"

namespace image {

namespace {

// Decoder keeps a line's tokens only once its CR arrives, and skips lower-case letters as if
// absent: "a1" is read as the lone digit 1, giving 0x10.
const char* line_rules =
    "its lines must end in CR (lines ended by LF alone read as one unfinished line) "
    "and its hex digits must be upper case";

}  // namespace

// An empty result means the image passes. The other texts are built from the counts in c, so c
// must already be judged.
std::string refusal_words(const ImageCheck& c) {
    char text[256];
    switch (c.verdict) {
    case Verdict::passes: return "";
    case Verdict::cannot_open: return "cannot be opened: it does not exist, cannot be read, or is not a regular file";
    case Verdict::no_etx: return "ends before its ETX (0x03): the file is cut short, or it is not an ASCII-hex image";
    case Verdict::too_large:
        std::snprintf(text, sizeof text,
                      "holds more than %zu data bytes (64 MiB), more than any controller of this kind", max_data_bytes);
        return text;
    case Verdict::stopped: return "reading it was stopped";
    case Verdict::no_data_byte: return std::string("holds no data byte: ") + line_rules;
    case Verdict::short_preamble:
        std::snprintf(text, sizeof text,
                      "holds %zu data bytes, fewer than the %zu of a boot table's preamble: ", c.data.size(),
                      preamble_length);
        // The rules are appended outside the buffer, so its 256 bytes need to hold only the
        // formatted part.
        return text + std::string(line_rules);
    case Verdict::header_cut:
        std::snprintf(text, sizeof text, "the block header at data byte %zu is cut short: the file is cut short",
                      c.table.cut_header);
        return text;
    case Verdict::block_cut: {
        const BootBlock& b = c.table.last;
        // Halving turns held into whole words, rounding down: 7 gives 3.
        std::snprintf(text, sizeof text, "the block at 0x%X holds %zu of its %u words: the file is cut short",
                      static_cast<unsigned>(b.address), b.held / 2, static_cast<unsigned>(b.words));
        return text;
    }
    }
    return "";
}

// The result is moved along, so image data of up to 64 MiB is not copied; the words come last
// because they read the verdict.
ImageCheck check_read_image(ReadResult read, ImageRole role) {
    ImageCheck c = judge_read_image(std::move(read), role);
    c.problem = refusal_words(c);
    return c;
}

// A stop request is polled only during the reading, not while the image is judged.
ImageCheck check_image(const char* path, ImageRole role, const StopRequested& stop_requested) {
    return check_read_image(read_image_file(path, stop_requested), role);
}

}  // namespace image
