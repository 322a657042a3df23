// ostrana check: both images read and checked by the library's own rules, and the same check
// that flash and demo make before anything is sent.
#pragma once

#include <string>
#include <vector>

#include "image/image_check.h"
#include "progress.h"
#include "watchdog.h"

namespace cli {

int cmd_check(int argc, char** argv);

// The image tool as this program's user has it: installed beside it, or in the sources it was
// built from; "" when neither is there.
std::string find_image_tool();

// What flash and demo keep of the two images once checked. The library reads its own copy and an
// image may be 64 MiB, so only the sizes and the watchdog's plan of each step are kept.
struct ImagesToSend {
    ByteTotals totals;
    StepPlan plan;
};

// Reads and checks both images as the update will, before anything is sent: the library's rules,
// and a firmware image that programs nothing only with allow_empty (then a warning on stderr as
// "ostrana <cmd>: warning: ..."). false with "loader image <file>: <reason>" (and how to convert
// a foreign file) or the like in why.
bool check_images_to_send(const char* cmd, const std::string& loader, const std::string& firmware, bool allow_empty,
                          ImagesToSend& out, std::string& why);

// A firmware image that the update takes but that holds no block: every sector is erased and
// nothing programmed. check and flash ask for --allow-empty before they accept it.
bool programs_nothing(const image::ImageCheck& firmware);
// What to say of such an image, naming the file and the option.
std::string programs_nothing_warning(const std::string& path);

// Warnings on where an image's blocks lie, judged by their addresses: a loader image with blocks
// in the flash (it looks like a firmware image), a firmware image with blocks outside the nine
// sectors the update erases (and, when none of its blocks is in them, that it looks like a loader
// image). Empty for an image that is not ok.
std::vector<std::string> placement_warnings(const std::string& path, const image::ImageCheck& checked, bool loader);

// "<file>: <reason>", and for an Intel HEX file or a raw binary how to make an image of it.
std::string refusal_message(const std::string& path, const image::ImageCheck& checked);

}  // namespace cli
