// ostrana check: both images read and checked by the library's own rules, and the same check
// that flash and demo make before anything is sent.
#pragma once

#include <string>

#include "image/image_check.h"

namespace cli {

int cmd_check(int argc, char** argv);

// Reads and checks both images as the update will; on a refusal prints
// "ostrana <cmd>: <file>: <reason>" (and how to convert a foreign file) and returns false.
bool check_images_before_sending(const char* cmd, const std::string& loader, const std::string& firmware,
                                 image::ImageCheck& loader_image, image::ImageCheck& firmware_image);

// A firmware image that the update takes but that holds no block: every sector is erased and
// nothing programmed. check and flash ask for --allow-empty before they accept it.
bool programs_nothing(const image::ImageCheck& firmware);
// What to say of such an image, naming the file and the option.
std::string programs_nothing_warning(const std::string& path);

// "<file>: <reason>", and for an Intel HEX file or a raw binary how to make an image of it.
std::string refusal_message(const std::string& path, const image::ImageCheck& checked);

}  // namespace cli
