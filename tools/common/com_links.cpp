#include "com_links.h"

#include <cstdlib>
#include <vector>

#if !defined(_WIN32)
#include <stdlib.h>
#endif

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
    if (!mkdtemp(buf.data())) return false;
    dir = buf.data();
    return true;
}
#endif
