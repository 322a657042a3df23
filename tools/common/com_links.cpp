/*
 * Builds a temporary folder whose COM<n> symlinks stand for serial ports, and points an
 * environment variable at it while the object lives. make() saves the variable's earlier state
 * before overwriting it, link() fills the folder, and release() undoes both; the destructor and
 * the start of make() run it. A non-empty path_ is the only mark of a folder in use. The variable
 * belongs to the whole process, so objects whose lives overlap must go in reverse order of making.
 */
#include "com_links.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {
const char* const com_dir_variable = "OSTRANA_COM_DIR";
}

std::string com_link_path(const std::string& dir, int n) { return dir + "/COM" + std::to_string(n); }

std::string temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

#if !defined(_WIN32)
bool make_com_dir(const std::string& root, const std::string& stem, std::string& dir) {
    std::string pattern = root + "/" + stem + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp() replaces the six X's in place, hence the writable, null-terminated copy; dir
    // changes only on success.
    if (!mkdtemp(buf.data())) return false;
    dir = buf.data();
    return true;
}
#endif

ComLinkFolder::~ComLinkFolder() { release(); }

#if defined(_WIN32)
bool ComLinkFolder::make(const std::string&, std::string& why) {
    why = "folders of COM links work on Linux only";
    return false;
}

bool ComLinkFolder::link(int, const std::string&, std::string& why) {
    why = "folders of COM links work on Linux only";
    return false;
}

void ComLinkFolder::release() {}
#else
bool ComLinkFolder::make(const std::string& stem, std::string& why) {
    // Must precede the getenv() below, which would otherwise save this object's own old folder as
    // the earlier value.
    release();
    std::string dir;
    if (!make_com_dir(temp_root(), stem, dir)) {
        why = std::strerror(errno);
        return false;
    }
    path_ = dir;
    kept_ = false;
    const char* earlier = std::getenv(com_dir_variable);
    had_earlier_ = earlier != nullptr;
    earlier_ = earlier ? earlier : "";
    ::setenv(com_dir_variable, path_.c_str(), 1);
    return true;
}

bool ComLinkFolder::link(int n, const std::string& target, std::string& why) {
    if (!made()) {
        why = "no folder made";
        return false;
    }
    // symlink() fails on an existing name, so an old link is removed first; having none to remove
    // is normal.
    std::string at = com(n);
    ::unlink(at.c_str());
    if (::symlink(target.c_str(), at.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

void ComLinkFolder::release() {
    if (!made()) return;
    // The flag tells a variable that was set but empty from one that was not set.
    if (had_earlier_) ::setenv(com_dir_variable, earlier_.c_str(), 1);
    else
        ::unsetenv(com_dir_variable);
    if (!kept_) {
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                std::string entry = file(e->d_name);
                // an empty folder someone made inside goes too
                if (::unlink(entry.c_str()) != 0) ::rmdir(entry.c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    // Makes a second release() do nothing.
    path_.clear();
}
#endif
