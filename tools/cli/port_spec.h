// A port as the user names it on the command line, and the device the library opens for it.
#pragma once

#include <string>
#include <vector>

#include "port_list.h"
#include "port_system.h"

namespace cli {

struct PortSpec {
    int com = 0;         // COM number the library opens
    std::string device;  // a device path given in place of a number ("" if none)
    std::string label;   // as the user wrote it
};

// The device the library opens for port: its device path, else the library's own path of its COM
// number (the one place the tools use the library's rule).
std::string device_path(const PortSpec& port);

// "1", "COM3", (on Linux) a device path or a /dev/serial/by-id name, or a USB adapter as
// "usb-serial:SERIAL" or "usb:VID:PID" (one match, else refused naming the candidates); a comma-separated list
// for several ports ("5, 6" too); the same port twice is refused.
bool parse_port_list(const std::string& text, std::vector<PortSpec>& ports, std::string& why);
// The same, by the rules of system and with the ports under roots (tests give both).
bool parse_port_list(const std::string& text, const PortSystem& system, const PortRoots& roots,
                     std::vector<PortSpec>& ports, std::string& why);

}  // namespace cli
