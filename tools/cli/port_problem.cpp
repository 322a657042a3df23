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
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
        return path + ": held by another program: close it (a terminal program, another flash) and try again";
    return path + " cannot be opened (Windows error " + std::to_string(e) + ")";
}

#else

namespace {

std::string group_of(gid_t gid) {
    struct group* g = getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
}

std::string owner_of(uid_t uid) {
    struct passwd* p = getpwuid(uid);
    return p ? std::string(p->pw_name) : std::to_string(uid);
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
        return path + ": a link to " + to + ", which does not exist (a dangling link: is the adapter plugged in?)";
    }
    if (S_ISDIR(st.st_mode)) return path + ": a directory, not a serial device";
    if (!S_ISCHR(st.st_mode)) return path + ": not a serial device (not a character device)";
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM)
            return permission_problem(path, static_cast<unsigned>(st.st_mode), owner_of(st.st_uid),
                                      group_of(st.st_gid));
        if (e == EBUSY) return path + ": held by another program (opened exclusively): close it and try again";
        if (e == ENXIO || e == ENODEV || e == EIO)
            return path + ": the device does not answer (" + std::strerror(e) + "; is the adapter plugged in?)";
        return path + " cannot be opened: " + std::strerror(e);
    }
    std::string problem;
    int exclusive = 0;
#if defined(TIOCGEXCL)
    // root opens a tty in exclusive mode all the same; the library does not
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
#endif
    if (!isatty(fd)) {
        problem = path + ": not a tty (not a serial line)";
    } else if (exclusive != 0) {
        problem = path + ": held by another program (in exclusive mode): close it and try again";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = path + ": held by another program (locked): close it and try again";
    } else {
        flock(fd, LOCK_UN);
        problem = path + " opens now; it was busy or went away a moment ago: try again";
    }
    close(fd);
    return problem;
}

#endif

std::string permission_problem(const std::string& path, unsigned mode, const std::string& owner,
                               const std::string& group) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
    const std::string head = path + ": permission denied (" + octal + " " + owner + ":" + group + ")";
    // a group that may read and write, and is not root's own: joining it is the fix
    if ((mode & 060u) == 060u && group != "root")
        return head + "; the device belongs to the group '" + group + "': join it (sudo usermod -aG " + group +
               " $USER) and log in again";
    return head +
           "; only its owner may use it: add a udev rule that gives it a group of yours (e.g. "
           "SUBSYSTEM==\"tty\", KERNEL==\"" +
           path.substr(path.rfind('/') + 1) +
           "\", GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/), or run as its owner '" + owner + "'";
}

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
