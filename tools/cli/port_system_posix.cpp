/*
 * Lets the library reach a device path under a COM number by making a link to it in a private
 * folder. map_device_to_com1 makes one link, COM1; ProbeLinks::com_for adds one per successful
 * call in a folder made on first use.
 */
#include "port_system.h"

#include "port_problem.h"

namespace cli {

const PortSystem& port_system() {
    static const PortSystem linux_ports = [] {
        PortSystem s;
        s.device_paths = true;
        s.exclusive_mode = true;
        s.scan_max = 255;
        s.over_nine_advice = "give the device path instead";
        return s;
    }();
    return linux_ports;
}

bool map_device_to_com1(const std::string& device, ComLinkFolder& links, std::string& why) {
    std::string resolved;
    if (!real_path(device, resolved)) {
        why = "cannot open " + port_open_problem(device);
        return false;
    }
    std::string reason;
    if (!links.make("ostrana-port-", reason)) {
        why = "cannot make a temporary directory for the port mapping";
        return false;
    }
    if (!links.link(1, resolved, reason)) {
        why = "cannot link " + links.com(1) + " to " + resolved;
        return false;
    }
    return true;
}

int ProbeLinks::com_for(const SerialPort& port) {
    std::string reason;
    if (!links_.made() && !links_.make("ostrana-scan-", reason)) return 0;
    // linked_ grows only after a successful link, so a failed port leaves its number to the next
    // one; 255 is the last number given.
    if (linked_ == 255 || !links_.link(linked_ + 1, resolved_path(port.device), reason)) return 0;
    return ++linked_;
}

}  // namespace cli
