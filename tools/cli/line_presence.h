// Whether the device of an update is still there for the system: a pulled adapter removes its
// device node, a closed pseudo-terminal hangs up, a dead USB device answers an open with an
// I/O error. A line that is merely silent is still there.
#pragma once

#include <string>

namespace cli {

// True when the device at path (a device path or a COM link; \\.\COMn on Windows) is gone or
// hung up. The device may be open in this process: a refusal of a second open (busy, exclusive)
// counts as present. line_presence_posix.cpp and line_presence_w32.cpp implement it.
bool line_went_away(const std::string& path);

}  // namespace cli
