#include "port_spec.h"

#include "args.h"
#include "port_match.h"
#include "serial/com_path.h"

namespace cli {

std::string device_path(const PortSpec& port) {
    return port.device.empty() ? serial::com_device_path(port.com) : port.device;
}

namespace {

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The items of a comma-separated list, trimmed; empty ones kept (they are refused).
std::vector<std::string> list_items(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// What the items of one list are read against: the system's rules and its ports, listed once
// when an adapter is first named.
struct PortNaming {
    const PortSystem& system;
    const PortRoots& roots;
    std::vector<SerialPort> listed;
    bool listed_once = false;

    const std::vector<SerialPort>& ports() {
        if (!listed_once) listed = list_serial_ports(roots);
        listed_once = true;
        return listed;
    }
};

// "3" or "COM3" as its number n; false when item is no COM number.
bool com_number_of(const std::string& item, long& n) {
    std::string digits = item;
    if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0))
        digits = digits.substr(3);
    return parse_int(digits, 1, 255, n);
}

// COM n, which the library opens from 1 to 9.
bool read_com_number(const std::string& item, long n, const PortSystem& system, PortSpec& p, std::string& why) {
    if (n > 9) {
        why = "port " + item + ": the library opens COM1 to COM9 only; " + system.over_nine_advice;
        return false;
    }
    p.com = static_cast<int>(n);
    return true;
}

// usb-serial:SERIAL or usb:VID:PID, matched against the listed ports.
bool read_usb_adapter(const std::string& item, PortNaming& naming, PortSpec& p, std::string& why) {
    const std::vector<SerialPort>& listed = naming.ports();
    int at = match_usb_port(item, listed, why);
    if (at < 0) return false;
    const SerialPort& found = listed[static_cast<size_t>(at)];
    if (naming.system.device_paths) {
        p.device = found.device;
        p.com = 1;
        return true;
    }
    if (found.com < 1 || found.com > 9) {
        why = "port " + item + " is " + found.device + ": the library opens COM1 to COM9 only";
        return false;
    }
    p.com = found.com;
    return true;
}

// A device path or a tty or /dev/serial/by-id name, where the system takes them.
bool read_device(const std::string& item, PortNaming& naming, PortSpec& p, std::string& why) {
    if (!naming.system.device_paths) {
        why = "port " + item + ": give a COM number (1 to 9), usb-serial:SERIAL or usb:VID:PID";
        return false;
    }
    std::string device = item.find('/') != std::string::npos ? item : device_for_name(item, naming.roots);
    if (device.empty()) {
        why = "port '" + item +
              "': give a COM number (1 to 9), a device path such as /dev/ttyUSB0, a name of "
              "/dev/serial/by-id, usb-serial:SERIAL or usb:VID:PID ('ostrana ports' lists them)";
        return false;
    }
    p.device = device;
    p.com = 1;
    return true;
}

bool read_port_item(const std::string& item, PortNaming& naming, PortSpec& p, std::string& why) {
    p.label = item;
    long n = 0;
    if (com_number_of(item, n)) return read_com_number(item, n, naming.system, p, why);
    if (is_usb_port_name(item)) return read_usb_adapter(item, naming, p, why);
    return read_device(item, naming, p, why);
}

// What a port item reaches, so that the same port named twice is caught.
std::string identity_of(const PortSpec& p) { return resolved_path(device_path(p)); }

bool named_before(const std::vector<PortSpec>& ports, const PortSpec& p, std::string& why) {
    for (const auto& earlier : ports) {
        if (identity_of(earlier) == identity_of(p)) {
            why = "--port names the same port twice: " + earlier.label + " and " + p.label;
            return true;
        }
    }
    return false;
}

}  // namespace

bool parse_port_list(const std::string& text, const PortSystem& system, const PortRoots& roots,
                     std::vector<PortSpec>& ports, std::string& why) {
    ports.clear();
    PortNaming naming{system, roots, {}, false};
    for (const auto& item : list_items(text)) {
        if (item.empty()) {
            why = "--port '" + text + "': an empty item in the list";
            return false;
        }
        PortSpec p;
        if (!read_port_item(item, naming, p, why) || named_before(ports, p, why)) return false;
        ports.push_back(p);
    }
    return !ports.empty();
}

bool parse_port_list(const std::string& text, std::vector<PortSpec>& ports, std::string& why) {
    return parse_port_list(text, port_system(), machine_roots(), ports, why);
}

}  // namespace cli
