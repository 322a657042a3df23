// Whether an image file can be sent, by the rules the update applies before anything goes
// out: the loader image needs a data byte, the firmware image a whole boot table.
#pragma once

#include <string>
#include <vector>

#include "image/boot_table_parse.h"
#include "image/image_file.h"

namespace image {

enum class ImageRole { loader, firmware };

struct ImageCheck {
    ReadStatus read = ReadStatus::cannot_open;
    std::vector<unsigned char> data;  // the data bytes read
    BootTable table;                  // the data bytes as a boot table (both roles)
    std::string problem;              // why the image is refused, in words; empty when it passes

    bool ok() const { return problem.empty(); }
};

ImageCheck check_image(const char* path, ImageRole role, const StopRequested& stop_requested = {});
// The same rules on an image already read.
ImageCheck check_read_image(ReadResult read, ImageRole role);

}  // namespace image
