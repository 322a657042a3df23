#include "program_path.h"

#include <windows.h>

namespace cli {

std::string program_path() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return std::string(buf, n);
}

}  // namespace cli
