// The fuzzers' line: an in-memory far end that answers at once from a small script, behind the
// library's line and clock seam.
#pragma once

#include <vector>

#include "platform/clock.h"
#include "serial/line.h"

namespace scripted {
enum class Mode {
    rom,     // every byte written is echoed
    loader,  // commands answered: "OK\r\n>" for SD, WD and erase, SA repeated, "C:0105\r\n>" for CS
};
void reset(Mode mode);                        // empties the log and the replies, sets the mode
const std::vector<unsigned char>& written();  // every byte written since the reset
serial::Line line();                          // always open; reads take what the answers left and never wait
platform::Clock clock();                      // pauses take no time
}  // namespace scripted
