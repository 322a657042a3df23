/*
 * Builds the adapter-based names of a serial port and finds the port such a name stands for.
 * match_usb_port collects the indexes of the listed ports that fit and accepts only a single hit;
 * no hit or several give -1 and a message. port_argument goes the other way and feeds its own
 * usb-serial name back through match_usb_port, so it hands out a serial only when that leads back
 * to the same port. Nothing is kept between calls.
 */
#include "port_match.h"

#include <algorithm>
#include <cctype>

#include "port_system.h"

namespace cli {

namespace {

const std::string serial_prefix = "usb-serial:";
const std::string id_prefix = "usb:";

// compare clips the range to the length of s, so a text shorter than the prefix is simply unequal.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool hex4(const std::string& s) {
    return s.size() == 4 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "/dev/ttyUSB0 (0403:6001, serial A50285BI, by-id usb-FTDI_...)"
std::string candidate_words(const SerialPort& p) {
    std::string s = p.com && p.device.empty() ? "COM" + std::to_string(p.com) : p.device;
    s += " (" + p.vendor_id + ":" + p.product_id;
    if (!p.serial.empty()) s += ", serial " + p.serial;
    if (!p.by_id.empty()) s += ", by-id " + by_id_name(p);
    return s + ")";
}

}  // namespace

std::string usb_serial_name(const SerialPort& port) {
    return port.serial.empty() ? std::string() : serial_prefix + port.serial;
}

std::string usb_id_name(const SerialPort& port) {
    return port.vendor_id.empty() ? std::string() : id_prefix + port.vendor_id + ":" + port.product_id;
}

std::string by_id_name(const SerialPort& port) {
    // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole text is kept.
    return port.by_id.empty() ? std::string() : port.by_id.substr(port.by_id.find_last_of("/\\") + 1);
}

bool is_usb_port_name(const std::string& text) {
    return starts_with(text, serial_prefix) || starts_with(text, id_prefix);
}

// name must already have passed is_usb_port_name: whatever lacks the serial prefix is cut as a
// usb: name. Serials are compared exactly, ids without regard to case. Dangling ports never match.
int match_usb_port(const std::string& name, const std::vector<SerialPort>& ports, std::string& why) {
    std::vector<int> found;
    bool by_serial = starts_with(name, serial_prefix);
    if (by_serial) {
        const std::string serial = name.substr(serial_prefix.size());
        if (serial.empty()) {
            why = "port '" + name +
                  "': give the adapter's serial number after usb-serial: ('ostrana ports' lists them)";
            return -1;
        }
        for (size_t i = 0; i < ports.size(); ++i)
            if (!ports[i].dangling && ports[i].serial == serial) found.push_back(static_cast<int>(i));
    } else {
        const std::string ids = name.substr(id_prefix.size());
        const size_t colon = ids.find(':');
        // usb:0403:6001 leaves ids 0403:6001 with colon at 4, so vid is 0403 and pid 6001. Without
        // a second colon pid is empty, and a further one as in 6001:1 makes pid too long; hex4
        // refuses both.
        const std::string vid = ids.substr(0, colon), pid = colon == std::string::npos ? "" : ids.substr(colon + 1);
        if (!hex4(vid) || !hex4(pid)) {
            why = "port '" + name +
                  "': give the vendor and product as usb:VID:PID, four hex digits each (usb:0403:6001)";
            return -1;
        }
        for (size_t i = 0; i < ports.size(); ++i)
            if (!ports[i].dangling && lower(ports[i].vendor_id) == lower(vid) &&
                lower(ports[i].product_id) == lower(pid))
                found.push_back(static_cast<int>(i));
    }
    if (found.size() == 1) return found[0];
    if (found.empty()) {
        why = "port '" + name + "': no USB serial adapter " +
              (by_serial ? "with that serial number" : std::string("with that vendor and product")) +
              " is plugged in ('ostrana ports' lists them)";
        return -1;
    }
    why = "port '" + name + "' matches " + std::to_string(found.size()) + " ports:";
    for (size_t k = 0; k < found.size(); ++k) why += (k ? "; " : " ") + candidate_words(ports[found[k]]);
    why += by_serial ? ": give one of them by its device or by-id name"
                     : ": give one of them by usb-serial:SERIAL, its device or its by-id name";
    return -1;
}

std::string port_argument(const SerialPort& port, const std::vector<SerialPort>& ports, bool& stable) {
    stable = true;
    if (!port.serial.empty()) {
        std::string why;
        const std::string name = usb_serial_name(port);
        int at = match_usb_port(name, ports, why);
        // Addresses are compared, so port must be an element of ports itself; a copy would fail
        // here and get its by-id or device name.
        if (at >= 0 && &ports[static_cast<size_t>(at)] == &port) return name;
    }
    if (!port.by_id.empty()) return by_id_name(port);
    stable = port.kind != "usb" && port.kind != "acm";  // a USB tty's number follows the order of plugging
    // the library opens COM1 to COM9: past them, a system that takes device paths is given the device
    if (port.com >= 1 && (port.com <= 9 || !port_system().device_paths)) return std::to_string(port.com);
    return port.device;
}

}  // namespace cli
