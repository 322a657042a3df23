/*
 * Turns what stat reports into advice a user can act on. permission_problem works only from the
 * mode, owner and group it is handed, while file_problem looks at the file itself, first its kind
 * and then a trial open.
 */
#include "port_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace cli {

std::string permission_problem(const std::string& path, unsigned mode, const std::string& owner,
                               const std::string& group) {
    char octal[8];
    // The mask drops the file type bits, so 020660 prints as 0660: at most four digits and the
    // final null, which fit.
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
    // Mode bits alone would not settle whether this user may read the file, so it is really
    // opened.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return path + ": " + std::strerror(errno);
    std::fclose(f);
    return "";
}

}  // namespace cli
