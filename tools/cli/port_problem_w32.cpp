// Why a COM port cannot be opened, from what the system answers a trial open.
#include "port_problem.h"

#include <windows.h>

namespace cli {

// A trial open is the whole diagnosis: success means the obstacle has gone, otherwise the error
// code picks the message.
std::string port_open_problem(const std::string& path) {
    // Share mode 0 asks for the port alone, as Windows requires for COM ports, so a port open
    // elsewhere makes this fail.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // Closed at once, or this handle would itself block the retry.
        CloseHandle(h);
        return path + " opens now; it was busy or went away a moment ago: try again";
    }
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
        return path + ": no such port ('ostrana ports' lists the COM ports of this machine)";
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
        return path + ": held by another program: close it (a terminal program, another flash) and try again";
    return path + " cannot be opened (Windows error " + std::to_string(e) + ")";
}

bool unlock_exclusive_mode(const std::string&, bool, std::string& what) {
    what = "--unlock is for Linux ttys: Windows keeps no exclusive mode after a program ends";
    return false;
}

}  // namespace cli
