// The library and the port a subcommand works with: the port named on the command line
// (a COM number, or on Linux a device path mapped to COM1), the library loaded by name,
// the port opened and its speed set.
#pragma once

#include <string>
#include <vector>

#include "com_links.h"
#include "library_loader.h"
#include "port_spec.h"
#include "program_path.h"

namespace cli {

// "9600", "19200" or "38400".
bool valid_baud(const std::string& text);

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Maps a device path to COM1 through a private OSTRANA_COM_DIR; call before load().
    bool map_port(PortSpec& port, std::string& why);
    // Loads the library: path, else $OSTRANA_LIBRARY, else beside the program or the system's
    // search, else the build tree's copy.
    bool load(const std::string& path, std::string& why);
    // Opens the port (and sets the speed when baud is not empty).
    bool open(const PortSpec& port, const std::string& baud, std::string& why);
    void close();
    // map_port, load and open in turn, as a subcommand on one port needs them.
    bool connect(PortSpec& port, const std::string& library, const std::string& baud, std::string& why);
    // Whether the library is loaded (a failed connect that loaded it failed at the port).
    bool loaded() const { return loaded_; }

    OstranaLibrary lib;
    std::string library_path;  // as loaded ("libostrana.so" for the search)

private:
    bool loaded_ = false;
    bool opened_ = false;
    ComLinkFolder port_links_;  // a device path's COM1; goes after the port is closed
};

}  // namespace cli
