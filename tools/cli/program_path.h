// Where the running program lives, so that it finds what was installed or built beside it.
// program_path_posix.cpp and program_path_w32.cpp implement it.
#pragma once

#include <string>

namespace cli {

// The running program's own path ("" when unknown).
std::string program_path();

// The directory holding the running program ("" when unknown), with a trailing separator.
inline std::string program_directory() {
    std::string p = program_path();
    size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

}  // namespace cli
