#include "port_list.h"

#include <cctype>
#include <cstdlib>

namespace cli {

bool com_name(const std::string& name, int& n) {
    if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return false;
    int v = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || v > 1000) return false;
        v = v * 10 + (name[i] - '0');
    }
    n = v;
    return v > 0;
}

std::string resolved_path(const std::string& path) {
    std::string real;
    return real_path(path, real) ? real : path;
}

void read_instance_id(const std::string& instance_id, SerialPort& p) {
    // The upper-case copy is for matching only. It has the same length, so offsets found in
    // instance_id fit both, and the serial is cut from the original to keep its case.
    std::string id = instance_id;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto hex_after = [&id](const char* tag) -> std::string {
        size_t at = id.find(tag);
        // The tag takes four characters and the digits four more, so a shorter rest cannot hold an
        // id.
        if (at == std::string::npos || at + 8 > id.size()) return "";
        std::string digits = id.substr(at + 4, 4);
        for (char& c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return digits;
    };
    std::string vendor = hex_after("VID_"), product = hex_after("PID_");
    // Both ids or neither: with one missing, p stays as it was.
    if (vendor.empty() || product.empty()) return;
    p.vendor_id = vendor;
    p.product_id = product;
    // USB\VID_v&PID_p\serial; FTDIBUS\VID_v+PID_p+serial<port letter>\0000
    std::string serial;
    size_t first = instance_id.find('\\');
    size_t second = first == std::string::npos ? first : instance_id.find('\\', first + 1);
    if (id.compare(0, 4, "USB\\") == 0 && second != std::string::npos) {
        serial = instance_id.substr(second + 1);
    } else if (id.compare(0, 8, "FTDIBUS\\") == 0 && first != std::string::npos) {
        std::string middle = instance_id.substr(first + 1,
                                                second == std::string::npos ? std::string::npos : second - first - 1);
        size_t plus = middle.rfind('+');
        // The last character is the port letter and is dropped: "VID_1234+PID_5678+AB12A" has its
        // last plus at 17 and 23 characters, so 4 are kept, "AB12". At least two characters must
        // follow the plus.
        if (plus != std::string::npos && middle.size() > plus + 2)
            serial = middle.substr(plus + 1, middle.size() - plus - 2);
    }
    // Windows makes up an id containing '&' for a device that reports no serial number, so such an
    // id is not taken for one.
    if (serial.find('&') == std::string::npos) p.serial = serial;
}

void read_instance_ids(const std::string& instance_id, const std::string& parent_id, SerialPort& p) {
    read_instance_id(instance_id, p);
    std::string id = instance_id;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!p.serial.empty() || parent_id.empty() || id.find("&MI_") == std::string::npos) return;
    SerialPort parent;
    read_instance_id(parent_id, parent);
    if (parent.vendor_id == p.vendor_id && parent.product_id == p.product_id) p.serial = parent.serial;
}

PortRoots machine_roots() {
    PortRoots r;
    const char* dir = std::getenv("OSTRANA_COM_DIR");
    // A variable set to nothing counts as unset.
    if (dir && *dir) r.com_dir = dir;
    return r;
}

}  // namespace cli
