#include "port_list.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types they use.
#include <cfgmgr32.h>
#include <setupapi.h>
#else
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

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

#if !defined(_WIN32)

std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string first_line(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool numbered(const std::string& name, const std::string& stem) {
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(stem.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The USB device above a tty in sysfs: the first parent with an idVendor.
void read_usb_descriptors(const std::string& sys_tty, const std::string& sys_root, SerialPort& p) {
    std::string dir = resolved_path(sys_tty + "/device");
    std::string root = resolved_path(sys_root);
    for (int depth = 0; depth < 12 && dir.size() > root.size(); ++depth) {
        if (exists(dir + "/idVendor")) {
            p.vendor_id = first_line(dir + "/idVendor");
            p.product_id = first_line(dir + "/idProduct");
            p.serial = first_line(dir + "/serial");
            p.manufacturer = first_line(dir + "/manufacturer");
            p.product = first_line(dir + "/product");
            return;
        }
        size_t cut = dir.find_last_of('/');
        if (cut == std::string::npos || cut == 0) return;
        dir.erase(cut);
    }
}

#endif

}  // namespace

std::string resolved_path(const std::string& path) {
#if defined(_WIN32)
    return path;
#else
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
#endif
}

void read_instance_id(const std::string& instance_id, SerialPort& p) {
    std::string id = instance_id;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto hex_after = [&id](const char* tag) -> std::string {
        size_t at = id.find(tag);
        if (at == std::string::npos || at + 8 > id.size()) return "";
        std::string digits = id.substr(at + 4, 4);
        for (char& c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return digits;
    };
    std::string vendor = hex_after("VID_"), product = hex_after("PID_");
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
        if (plus != std::string::npos && middle.size() > plus + 2)
            serial = middle.substr(plus + 1, middle.size() - plus - 2);
    }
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
    if (dir && *dir) r.com_dir = dir;
    return r;
}

std::string device_for_name(const std::string& name, const PortRoots& roots) {
#if defined(_WIN32)
    (void)name;
    (void)roots;
    return "";
#else
    if (name.empty() || name.find('/') != std::string::npos) return "";
    const std::string id = roots.dev + "/serial/by-id/" + name;
    if (exists(id)) return id;
    if ((numbered(name, "ttyS") || numbered(name, "ttyUSB") || numbered(name, "ttyACM")) &&
        exists(roots.dev + "/" + name))
        return roots.dev + "/" + name;
    return "";
#endif
}

#if defined(_WIN32)

// The device class "Ports (COM & LPT)".
const GUID ports_class = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// UTF-16 from the wide calls as UTF-8, the text every part of the program holds.
std::string utf8_of(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string registry_text(HKEY key, const wchar_t* name) {
    wchar_t data[256];
    DWORD size = sizeof data - sizeof data[0], type = 0;  // room for a terminator the value may lack
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    data[size / sizeof data[0]] = L'\0';
    return utf8_of(data);
}

// The instance id of the device's parent node ("" when none): for a port that is one interface
// of a composite USB device, the device itself, whose id holds the serial number.
std::string parent_instance_id(DEVINST node) {
    DEVINST parent = 0;
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
        CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN + 1, 0) != CR_SUCCESS)
        return "";
    return utf8_of(id);
}

// The friendly name and the USB identity of each present port of the Ports class, by its COM
// number (the device's PortName); ports found only there are added. The wide calls: a friendly
// name in the system's language keeps its letters.
void describe_from_setup(std::map<int, SerialPort>& found) {
    HDEVINFO set = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        std::string port_name = registry_text(key, L"PortName");
        RegCloseKey(key);
        int n = 0;
        if (!com_name(port_name, n)) continue;  // a printer port (LPT)
        SerialPort& p = found[n];
        p.com = n;
        if (p.kind.empty()) p.kind = "com";
        p.device = "\\\\.\\COM" + std::to_string(n);
        wchar_t text[512];
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text - sizeof text[0], nullptr)) {
            text[511] = L'\0';
            p.friendly_name = utf8_of(text);
        }
        if (SetupDiGetDeviceInstanceIdW(set, &device, text, 512, nullptr))
            read_instance_ids(utf8_of(text), parent_instance_id(device.DevInst), p);
        if (!p.vendor_id.empty()) p.kind = "usb";
    }
    SetupDiDestroyDeviceInfoList(set);
}

std::vector<SerialPort> list_serial_ports(const PortRoots&) {
    std::map<int, SerialPort> found;
    auto add = [&](const std::string& name) {
        int n = 0;
        if (!com_name(name, n)) return;
        SerialPort& p = found[n];
        p.com = n;
        p.kind = "com";
        p.device = "\\\\.\\COM" + std::to_string(n);
    };
    // the serial ports the system has drivers for
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char value_name[256], data[256];
            DWORD name_len = sizeof value_name, data_len = sizeof data, type = 0;
            if (RegEnumValueA(key, i, value_name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data),
                              &data_len) != ERROR_SUCCESS)
                break;
            if (type == REG_SZ && data_len > 0) add(std::string(data, strnlen(data, data_len)));
        }
        RegCloseKey(key);
    }
    // and every COM name in the device namespace (virtual ports, Wine's links); asked name by
    // name, since a listing of the whole namespace leaves some out
    char target[1024];
    for (int n = 1; n <= 255; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) add(name);
    }
    describe_from_setup(found);
    std::vector<SerialPort> out;
    for (auto& kv : found) out.push_back(kv.second);
    return out;
}

#else

std::vector<SerialPort> list_serial_ports(const PortRoots& roots) {
    std::vector<SerialPort> ports;
    const std::string sys_tty = roots.sys + "/class/tty";
    for (const auto& name : directory_entries(sys_tty)) {
        SerialPort p;
        if (numbered(name, "ttyS")) {
            // the 8250 driver makes every ttyS; "type" 0 means no UART answered there
            std::string type = first_line(sys_tty + "/" + name + "/type");
            if (type.empty() || type == "0") continue;
            p.kind = "uart";
            if (roots.com_dir.empty()) p.com = std::atoi(name.c_str() + 4) + 1;
        } else if (numbered(name, "ttyUSB")) {
            p.kind = "usb";
        } else if (numbered(name, "ttyACM")) {
            p.kind = "acm";
        } else {
            continue;
        }
        p.device = roots.dev + "/" + name;
        if (!exists(p.device)) continue;
        if (p.kind != "uart") read_usb_descriptors(sys_tty + "/" + name, roots.sys, p);
        ports.push_back(p);
    }
    std::map<std::string, std::string> by_id;  // resolved device -> by-id link
    const std::string id_dir = roots.dev + "/serial/by-id";
    for (const auto& name : directory_entries(id_dir)) by_id[resolved_path(id_dir + "/" + name)] = id_dir + "/" + name;
    for (auto& p : ports) {
        auto it = by_id.find(resolved_path(p.device));
        if (it != by_id.end()) p.by_id = it->second;
    }
    if (!roots.com_dir.empty()) {
        for (const auto& name : directory_entries(roots.com_dir)) {
            int n = 0;
            if (!com_name(name, n) || name.compare(0, 3, "COM") != 0) continue;
            std::string link = roots.com_dir + "/" + name;
            std::string target = resolved_path(link);
            struct stat st {};
            bool dangling = stat(link.c_str(), &st) != 0;
            auto same = std::find_if(ports.begin(), ports.end(), [&](const SerialPort& p) {
                return !dangling && p.com == 0 && resolved_path(p.device) == target;
            });
            if (same != ports.end()) {
                same->com = n;
                same->com_link = link;
                continue;
            }
            SerialPort p;
            p.com = n;
            p.com_link = link;
            p.kind = "link";
            p.dangling = dangling;
            p.device = target;
            if (dangling) {
                char buf[PATH_MAX];
                ssize_t len = readlink(link.c_str(), buf, sizeof buf - 1);
                if (len > 0) p.device = std::string(buf, static_cast<size_t>(len));
            }
            ports.push_back(p);
        }
    }
    std::stable_sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
        if ((a.com == 0) != (b.com == 0)) return a.com != 0;
        if (a.com != b.com) return a.com < b.com;
        return a.device < b.device;
    });
    return ports;
}

#endif

}  // namespace cli
