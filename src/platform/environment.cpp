#include "platform/environment.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace platform {

std::string environment_setting(const char* name) {
    char text[64] = {};
#if defined(_WIN32)
    // The process's environment, also as a host in another runtime set it (getenv reads this
    // runtime's copy, which a host's SetEnvironmentVariable does not reach).
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text) return {};
    return std::string(text, n);
#else
    const char* value = std::getenv(name);
    if (!value) return {};
    std::string setting(value);
    return setting.size() < sizeof text ? setting : std::string();
#endif
}

}  // namespace platform
