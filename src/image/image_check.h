// Whether an image file can be sent, by the rules the update applies before anything goes
// out: the loader image needs a data byte, the firmware image a whole boot table. The library
// decides by the typed verdict alone; the words for a user are the tools' (image_words.cpp).
#pragma once

#include <string>
#include <vector>

#include "image/boot_table_parse.h"
#include "image/image_file.h"

namespace image {

enum class ImageRole { loader, firmware };

// Why an image is refused, or that it passes.
enum class Verdict {
    passes,
    cannot_open,     // the file cannot be opened or is not a regular file
    no_etx,          // it ends before its ETX
    too_large,       // more than max_data_bytes data bytes
    stopped,         // the host stopped the reading
    no_data_byte,    // a loader image without a data byte
    short_preamble,  // a firmware image shorter than a boot table's preamble
    header_cut,      // a firmware table cut inside a block header
    block_cut,       // a firmware table cut inside a block's data
};

struct ImageCheck {
    ReadStatus read = ReadStatus::cannot_open;
    std::vector<unsigned char> data;  // the data bytes read
    BootTable table;                  // the data bytes as a boot table (both roles)
    Verdict verdict = Verdict::cannot_open;
    std::string problem;  // the verdict in words (check_image only); empty when it passes

    bool ok() const { return verdict == Verdict::passes; }
};

// The library's check: the verdict, no words.
ImageCheck judge_image(const char* path, ImageRole role, const StopRequested& stop_requested = {});
ImageCheck judge_read_image(ReadResult read, ImageRole role);

// The tools' check: the same verdict, with its words in `problem` (image_words.cpp).
ImageCheck check_image(const char* path, ImageRole role, const StopRequested& stop_requested = {});
// The same rules on an image already read.
ImageCheck check_read_image(ReadResult read, ImageRole role);
// Why an image is refused, in words a user can act on; empty when it passes.
std::string refusal_words(const ImageCheck& checked);

}  // namespace image
