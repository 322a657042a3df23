// Choosing a port by its USB adapter, which stays the same when the system numbers the ttys
// (or COM ports) anew at a boot: "usb-serial:SERIAL" (the adapter's serial number) or
// "usb:VID:PID" (vendor and product, four hex digits each).
#pragma once

#include <string>
#include <vector>

#include "port_list.h"

namespace cli {

// The names of a port the listing offers and --port takes ("" when the port has no such name):
// "usb-serial:SERIAL", "usb:VID:PID", and the /dev/serial/by-id name without its folder.
std::string usb_serial_name(const SerialPort& port);
std::string usb_id_name(const SerialPort& port);
std::string by_id_name(const SerialPort& port);

// True when text has one of the two forms (what follows is checked by match_usb_port).
bool is_usb_port_name(const std::string& text);

// The index in ports of the one port the name matches; -1 with why when the name is malformed,
// matches nothing, or matches several (why then names each candidate and how to tell them apart).
int match_usb_port(const std::string& name, const std::vector<SerialPort>& ports, std::string& why);

// A --port value that names exactly this port and, where it can, survives a renumbering: its
// adapter's serial number when no other port has it, else its by-id name, else its COM number or
// device. stable tells whether it survives.
std::string port_argument(const SerialPort& port, const std::vector<SerialPort>& ports, bool& stable);

}  // namespace cli
