/*
 * Tells a device that has gone from one that is merely busy by trying to open it and sorting the
 * error; on POSIX it also looks for a hang-up on the opened line.
 */
#include "line_presence.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace cli {

#if defined(_WIN32)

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

#else

bool line_went_away(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;  // the node (or a link's target)
    // Without O_NONBLOCK the open could wait for carrier, and without O_NOCTTY the line could
    // become the controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EIO || errno == ENXIO || errno == ENODEV;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // The zero timeout makes this a glance, and waiting input alone (POLLIN) does not count as a
    // hang-up.
    bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    close(fd);
    return hung_up;
}

#endif

}  // namespace cli
