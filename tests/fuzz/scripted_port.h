// The fuzzers' line: an in-memory CComPort whose far end answers at once from a small script.
#pragma once

#include <vector>

namespace scripted {
enum class Mode {
    rom,     // every byte written is echoed
    loader,  // commands answered: "OK\r\n>" for SD, WD and erase, SA repeated, "C:0105\r\n>" for CS
};
void reset(Mode mode);                        // empties the log and the replies, sets the mode
const std::vector<unsigned char>& written();  // every byte written since the reset
}  // namespace scripted
