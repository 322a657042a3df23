// Folders of COM<n> links, the way our hosts and tests reach a device that has no COM number:
// the library opens $OSTRANA_COM_DIR/COM<n> as COM n on Linux.
#pragma once

#include <string>

// <dir>/COM<n>: the link the library opens as COM n when $OSTRANA_COM_DIR is dir.
std::string com_link_path(const std::string& dir, int n);

// $TMPDIR, or /tmp when it is unset or empty.
std::string temp_root();

#if !defined(_WIN32)
// Makes a fresh private folder <root>/<stem><six random characters> for COM links; false when it cannot.
bool make_com_dir(const std::string& root, const std::string& stem, std::string& dir);
#endif

// A private folder of COM links that OSTRANA_COM_DIR points to while this object lives. On going it
// gives OSTRANA_COM_DIR back its earlier value (or unsets it) and removes the folder with whatever is
// in it (links, and files others wrote there), unless keep() was called. Linux only: on Windows
// make() refuses.
class ComLinkFolder {
public:
    ComLinkFolder() = default;
    ComLinkFolder(const ComLinkFolder&) = delete;
    ComLinkFolder& operator=(const ComLinkFolder&) = delete;
    ~ComLinkFolder();

    // Makes <temp_root()>/<stem><six random characters> and points OSTRANA_COM_DIR at it (a folder
    // made before goes first); false with the system's reason in why when it cannot.
    bool make(const std::string& stem, std::string& why);
    // Links <folder>/COM<n> to target, replacing a link already there; false with the system's reason.
    bool link(int n, const std::string& target, std::string& why);
    // Leaves the folder and its contents on disk (for a look after a failure); the variable is restored.
    void keep() { kept_ = true; }

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string com(int n) const { return com_link_path(path_, n); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    void release();

    std::string path_;
    bool kept_ = false;
    bool had_earlier_ = false;
    std::string earlier_;
};
