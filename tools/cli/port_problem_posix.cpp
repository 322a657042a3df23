// Why a tty cannot be opened, read from the device node, its mode and the processes holding it.
#include "port_problem.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace cli {

namespace {

// An id without an entry in the group database is shown as its number.
std::string group_of(gid_t gid) {
    struct group* g = getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
}

std::string owner_of(uid_t uid) {
    struct passwd* p = getpwuid(uid);
    return p ? std::string(p->pw_name) : std::to_string(uid);
}

// The processes (other than this one) that have the character device `device` open, as
// "name (pid N)", found through /proc/<pid>/fd.
std::vector<std::string> holders_of(dev_t device) {
    std::vector<std::string> holders;
    DIR* proc = opendir("/proc");
    if (!proc) return holders;
    // unlock_exclusive_mode calls this while its own descriptor on the device is open; if counted,
    // this process would be named as a holder and block the clearing.
    const long self = static_cast<long>(getpid());
    while (dirent* p = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(p->d_name, &end, 10);
        // Only names that are numbers to the end are processes: 1234 leaves end at the null, self
        // stops at its first letter.
        if (*p->d_name == 0 || *end != 0 || pid == self) continue;
        std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (dirent* f = readdir(fds)) {
            struct stat st {};
            // stat follows the fd link to the opened file, and the device number is compared, so a
            // holder is found whatever path it opened. The . and .. entries are skipped.
            if (f->d_name[0] != '.' && stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
        std::getline(comm, name);
        holders.push_back((name.empty() ? std::string("a process") : name) + " (pid " + p->d_name + ")");
    }
    closedir(proc);
    return holders;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text;
}

// A tty in exclusive mode: held by a live program, or left so by one that died without
// clearing the mode (kill -9, a lost terminal), which "try again" never cures.
std::string exclusive_problem(const std::string& path, dev_t device) {
    std::vector<std::string> holders = holders_of(device);
    if (holders.empty())
        return path +
               ": left in exclusive mode by a program that has ended (no process has it open): clear the mode "
               "with 'ostrana ports --unlock " +
               path + "' (as root)";
    return path + ": held by another program in exclusive mode (open in " + joined(holders) +
           "): close that program and try again (if none of them set the mode, but only keeps the line open, "
           "as a simulator or a console does, it was left by a program that has ended: 'ostrana ports --unlock " +
           path + " --force' as root clears it)";
}

bool in_exclusive_mode(int fd) {
#if defined(TIOCGEXCL)
    int exclusive = 0;
    // A failed request counts as not exclusive.
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

}  // namespace

// Returns true also when there was no mode to clear; false stands for no usable tty, a live holder
// without force, or a failed clearing. Every path sets what.
bool unlock_exclusive_mode(const std::string& path, bool force, std::string& what) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        what = port_open_problem(path);
        return false;
    }
    // O_NOCTTY keeps the tty from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Linux refuses to open an exclusive tty with EBUSY unless the caller is privileged, so a
        // user without root stops here.
        what = errno == EBUSY ? path +
                                    " is in exclusive mode, which only root can open: run 'sudo ostrana ports "
                                    "--unlock " +
                                    path + "'"
                              : port_open_problem(path);
        return false;
    }
    bool clear = true;
    if (!isatty(fd)) {
        what = path + " is not a tty (not a serial line)";
        clear = false;
    } else if (!in_exclusive_mode(fd)) {
        what = path + " is not in exclusive mode: nothing to clear";
    } else {
        std::vector<std::string> holders = holders_of(st.st_rdev);
        // force matters only when someone has the device open; with no holder the mode is cleared
        // either way.
        if (!holders.empty() && !force) {
            // the mode may be the live holder's own (a running flash): clearing it lets a second
            // program onto a line in use
            what = path + ": not cleared: " + joined(holders) +
                   " has it open, and the exclusive mode may be its own: close that program and try again (if it "
                   "only keeps the line open, as a simulator or a console does, 'ostrana ports --unlock " +
                   path + " --force' clears the mode all the same)";
            clear = false;
        } else if (ioctl(fd, TIOCNXCL) != 0 || in_exclusive_mode(fd)) {
            what = path + ": the exclusive mode could not be cleared: " + std::strerror(errno);
            clear = false;
        } else if (!holders.empty()) {
            what = path + ": the exclusive mode is cleared; " + joined(holders) + " still has it open";
        } else {
            what = path + ": the exclusive mode left by a program that has ended is cleared";
        }
    }
    close(fd);
    return clear;
}

// Goes from the path to the open device: does the name exist, does its target, is it a character
// device, does it open, is it a tty nobody claims. Each test relies on the ones before it, so the
// first failure gives the message.
std::string port_open_problem(const std::string& path) {
    struct stat link_st {};
    // lstat looks at the link itself: passing here and failing in stat below is what tells a
    // dangling link from a missing name.
    if (lstat(path.c_str(), &link_st) != 0)
        return path + ": no such device ('ostrana ports' lists the serial devices of this machine)";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        char target[PATH_MAX];
        // readlink adds no final null, so the text is built from the returned length; a failure
        // gives -1 and shows a question mark.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        return path + ": a link to " + to + ", which does not exist (a dangling link: is the adapter plugged in?)";
    }
    if (S_ISDIR(st.st_mode)) return path + ": a directory, not a serial device";
    if (!S_ISCHR(st.st_mode)) return path + ": not a serial device (not a character device)";
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since the lookups and string work below may change errno.
        int e = errno;
        if (e == EACCES || e == EPERM)
            return permission_problem(path, static_cast<unsigned>(st.st_mode), owner_of(st.st_uid),
                                      group_of(st.st_gid));
        if (e == EBUSY) return exclusive_problem(path, st.st_rdev);
        if (e == ENXIO || e == ENODEV || e == EIO)
            return path + ": the device does not answer (" + std::strerror(e) + "; is the adapter plugged in?)";
        return path + " cannot be opened: " + std::strerror(e);
    }
    std::string problem;
    // The open worked, so what remains is checked on the descriptor. flock with LOCK_NB fails at
    // once instead of waiting when another program holds the lock.
    if (!isatty(fd)) {
        problem = path + ": not a tty (not a serial line)";
    } else if (in_exclusive_mode(fd)) {  // root opens it; the library still refuses it
        problem = exclusive_problem(path, st.st_rdev);
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = path + ": held by another program (locked): close it and try again";
    } else {
        // The lock was taken only as a test; giving it back leaves the line free for the next try.
        flock(fd, LOCK_UN);
        // Reached when nothing stands in the way any more, so the answer is still not empty.
        problem = path + " opens now; it was busy or went away a moment ago: try again";
    }
    close(fd);
    return problem;
}

}  // namespace cli
