// Comparing the simulator's flash dump with the firmware image's blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_check.h"

namespace cli {

struct ImageBlock {
    std::uint32_t address = 0;  // word address
    std::vector<unsigned char> data;
};

// The blocks of a checked firmware image, with their data.
std::vector<ImageBlock> image_blocks(const image::ImageCheck& image);

// Lines "<word address, 8 hex digits> <bytes as hex pairs>"; false with a reason on a bad line.
bool parse_flash_dump(const std::string& text, std::vector<ImageBlock>& runs, std::string& why);

struct FlashComparison {
    bool same = false;
    size_t blocks = 0;                     // blocks of the image
    size_t bytes = 0;                      // bytes of the image
    std::vector<std::string> differences;  // the first few, in words
};

FlashComparison compare_flash(const std::vector<ImageBlock>& expected, const std::vector<ImageBlock>& written,
                              size_t max_differences = 8);

}  // namespace cli
