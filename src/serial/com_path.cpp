#include "serial/com_path.h"

#include <cstdio>
#include <cstdlib>

namespace serial {

#if defined(_WIN32)

std::string com_device_path(int n) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", n);
    return path;
}

#else

std::string com_device_path(int n) {
    const char* dir = std::getenv("OSTRANA_COM_DIR");
    if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(n);
    // Widened first, since n - 1 would overflow at the smallest int.
    return "/dev/ttyS" + std::to_string(static_cast<long long>(n) - 1);
}

#endif

}  // namespace serial
