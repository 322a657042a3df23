// Why a port or a file cannot be used, in words that say what to do. The library only tells
// that a port is not open; the host looks at the device itself to find out why.
#pragma once

#include <string>

namespace cli {

// Why the device at path (what the library tried to open) cannot be opened: no such device,
// a dangling link, permission denied and the group to join, held by another program, not a
// tty. Never empty.
std::string port_open_problem(const std::string& path);

// The words for a device this user may not open: the group to join when the group may read
// and write it, else (0600 root:root) a udev rule or its owner. mode as stat gives it.
std::string permission_problem(const std::string& path, unsigned mode, const std::string& owner,
                               const std::string& group);

// Clears the exclusive mode that a holder which died left on the tty at path; says what was done
// or why not. Nothing tells who set the mode: while a process has the device open it is named
// and the mode is left, unless force. True when the mode is clear now.
bool unlock_exclusive_mode(const std::string& path, bool force, std::string& what);

// Why a file cannot be read as an image ("no such file", "a directory", "permission denied");
// "" when it can be opened.
std::string file_problem(const std::string& path);

}  // namespace cli
