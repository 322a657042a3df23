// A serial port as one line of text and as a JSON object, for 'ostrana ports' and 'scan'.
#pragma once

#include <string>
#include <vector>

#include "json.h"
#include "port_list.h"

namespace cli {

// "COM3   /dev/ttyUSB0  usb 0403:6001 FTDI FT232R USB UART, serial A1B2  by-id ...  link ..."
std::string port_text(const SerialPort& p);
// {"event":"port","com":3,"device":...,"kind":...,"by_id":...,"vendor_id":...,...}
JsonObject port_json(const SerialPort& p);
// The same with what a script needs to choose among all: "port_arg", a --port value naming
// exactly this port (usb-serial:SERIAL where the serial is unique), and "stable", whether that
// value survives a renumbering of the ttys at the next boot.
JsonObject port_json(const SerialPort& p, const std::vector<SerialPort>& all);
// The words --port takes for these ports, each once: COM numbers, device paths, by-id names,
// and the adapters' usb-serial:SERIAL and usb:VID:PID.
std::vector<std::string> port_names(const std::vector<SerialPort>& ports);

}  // namespace cli
