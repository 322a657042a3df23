// What differs between Linux and Windows in reaching a serial port, as facts the commands ask in
// place of testing the platform, and the private COM links by which the library reaches a device
// that has no COM number of its own. port_system_posix.cpp and port_system_w32.cpp implement it.
#pragma once

#include <string>

#include "com_links.h"
#include "port_list.h"

namespace cli {

struct PortSystem {
    // A port may be named by a device path or a /dev/serial/by-id name, and the library reaches
    // it as COM1 of a private $OSTRANA_COM_DIR; without, only COM numbers reach a port.
    bool device_paths = false;
    // ttys keep an exclusive mode after the program that set it ends (ports --unlock).
    bool exclusive_mode = false;
    // scan also probes the COM numbers up to --max that the system does not list.
    bool scan_unlisted = false;
    long scan_max = 255;  // scan's --max when none is given
    // What to do about a COM number from 10 up, which the library does not open.
    std::string over_nine_advice;
};

// This system's facts.
const PortSystem& port_system();

// Points a private $OSTRANA_COM_DIR at device as its COM1, through links; false with the reason
// when the device is not there or cannot be linked, or this system reaches no device paths.
bool map_device_to_com1(const std::string& device, ComLinkFolder& links, std::string& why);

// How scan reaches the listed ports one after another: on Linux each as the next COM number of a
// private folder of links, on Windows by its own COM number.
class ProbeLinks {
public:
    // The COM number under which the library now reaches port; 0 when it cannot be reached.
    int com_for(const SerialPort& port);

private:
    ComLinkFolder links_;
    int linked_ = 0;
};

}  // namespace cli
