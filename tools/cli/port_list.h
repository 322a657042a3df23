// The serial devices of the machine as users have them: on Linux the ttyS ports with a UART
// behind them, USB adapters (ttyUSB, ttyACM) with their by-id names and USB descriptors, and
// the COM links of $OSTRANA_COM_DIR; on Windows the COM ports the system lists. What is read
// from the system is in port_list_posix.cpp and port_list_w32.cpp.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct SerialPort {
    int com = 0;           // the COM number the library reaches it by (0: none)
    std::string device;    // /dev/ttyUSB0, or \\.\COM3
    std::string com_link;  // $OSTRANA_COM_DIR/COM<n> when that is the way to it
    std::string by_id;     // /dev/serial/by-id/... ("" if none)
    std::string kind;      // "uart", "usb", "acm", "link" (a COM link to something else), "com"
    std::string vendor_id, product_id, serial, manufacturer, product;  // USB descriptors
    std::string friendly_name;                                         // Windows: "USB Serial Port (COM12)"
    bool dangling = false;                                             // a COM link whose target is missing
};

// Where to look; tests point these at a tree of their own.
struct PortRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string com_dir;  // $OSTRANA_COM_DIR ("" when unset)
};

// The roots of this machine: /sys, /dev and $OSTRANA_COM_DIR.
PortRoots machine_roots();

// Sorted by COM number (those with one first), then by device.
std::vector<SerialPort> list_serial_ports(const PortRoots& roots);

// "COM3" or "com3" as its number; false for another name.
bool com_name(const std::string& name, int& n);

// A by-id name or a tty name ("ttyUSB0") as a device path under roots.dev; "" when there is none.
std::string device_for_name(const std::string& name, const PortRoots& roots);

// The USB vendor id, product id and serial number in a Windows device instance id
// ("USB\VID_0403&PID_6001\A50285BI", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"); left empty
// when the id has none (a serial number the system made up holds '&').
void read_instance_id(const std::string& instance_id, SerialPort& p);

// read_instance_id, and for an interface of a composite device (a CDC-ACM port:
// "USB\VID_2341&PID_8036&MI_00\6&3A1F2C4B&0&0000"), whose own id holds no serial number, the
// serial number from the id of its parent node, the device itself
// ("USB\VID_2341&PID_8036\85735313233351F0E1A1"), when that has the same vendor and product.
// parent_id: "" when none.
void read_instance_ids(const std::string& instance_id, const std::string& parent_id, SerialPort& p);

// The path with its links resolved (on Windows the path itself); false when it does not resolve.
bool real_path(const std::string& path, std::string& real);
// The path with its links resolved; the path itself when it cannot be resolved.
std::string resolved_path(const std::string& path);

}  // namespace cli
