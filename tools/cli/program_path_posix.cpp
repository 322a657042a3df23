#include "program_path.h"

#include <limits.h>
#include <unistd.h>

namespace cli {

std::string program_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace cli
