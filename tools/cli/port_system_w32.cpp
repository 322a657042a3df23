/*
 * States the Windows facts, by which COM numbers alone reach a port: device_paths keeps its
 * default false, mapping a device always fails, and com_for passes on the port's own number
 * without using any links.
 */
#include "port_system.h"

namespace cli {

const PortSystem& port_system() {
    static const PortSystem windows_ports = [] {
        PortSystem s;
        s.scan_unlisted = true;
        s.scan_max = 32;
        s.over_nine_advice =
            "give the adapter a free number from 1 to 9 in the Device Manager: Ports (COM & LPT), the port's "
            "Properties, Port Settings, Advanced, COM Port Number";
        return s;
    }();
    return windows_ports;
}

bool map_device_to_com1(const std::string&, ComLinkFolder&, std::string& why) {
    why = "device paths are not supported on Windows";
    return false;
}

int ProbeLinks::com_for(const SerialPort& port) { return port.com; }

}  // namespace cli
