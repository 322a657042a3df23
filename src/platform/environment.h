// The process's environment, the library's only place for settings besides the exports.
#pragma once

#include <string>

namespace platform {

// The value of the environment variable `name`, or "" when it is unset (or longer than any
// setting of the library can be).
std::string environment_setting(const char* name);

}  // namespace platform
