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
