#include "port_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace cli {

#if defined(_WIN32)

std::string port_open_problem(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return path + " opens now; it was busy or went away a moment ago: try again";
    }
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
        return path + ": no such port ('ostrana ports' lists the COM ports of this machine)";
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
        return path + " is held by another program: close it (a terminal program, another flash) and try again";
    return path + " cannot be opened (Windows error " + std::to_string(e) + ")";
}

#else

namespace {

std::string group_of(gid_t gid) {
    struct group* g = getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
}

}  // namespace

std::string port_open_problem(const std::string& path) {
    struct stat link_st {};
    if (lstat(path.c_str(), &link_st) != 0)
        return path + ": no such device ('ostrana ports' lists the serial devices of this machine)";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        return path + " is a link to " + to + ", which does not exist (a dangling link: is the adapter plugged in?)";
    }
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not a serial device";
    if (!S_ISCHR(st.st_mode)) return path + " is not a serial device (not a character device)";
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM)
            return path + ": permission denied; the device belongs to the group '" + group_of(st.st_gid) +
                   "': join it (sudo usermod -aG " + group_of(st.st_gid) + " $USER) and log in again";
        if (e == EBUSY) return path + " is held by another program (opened exclusively): close it and try again";
        if (e == ENXIO || e == ENODEV || e == EIO)
            return path + ": the device does not answer (" + std::strerror(e) + "; is the adapter plugged in?)";
        return path + " cannot be opened: " + std::strerror(e);
    }
    std::string problem;
    if (!isatty(fd)) {
        problem = path + " is not a tty (not a serial line)";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = path + " is held by another program (locked): close it and try again";
    } else {
        flock(fd, LOCK_UN);
        problem = path + " opens now; it was busy or went away a moment ago: try again";
    }
    close(fd);
    return problem;
}

#endif

std::string file_problem(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT) return path + ": no such file";
        if (e == EACCES) return path + ": permission denied";
        return path + ": " + std::strerror(e);
    }
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not an image file";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return path + ": " + std::strerror(errno);
    std::fclose(f);
    return "";
}

}  // namespace cli
