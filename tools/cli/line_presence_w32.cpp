#include "line_presence.h"

#include <windows.h>

namespace cli {

bool line_went_away(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    DWORD e = GetLastError();
    // held by this process (access denied, sharing violation) is there
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DEV_NOT_EXIST || e == ERROR_BAD_UNIT ||
           e == ERROR_NOT_READY;
}

}  // namespace cli
