// The serial devices of Linux: the ttys of sysfs with what is known of them, the /dev nodes, the
// by-id names and the COM links of $OSTRANA_COM_DIR.
#include "port_list.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace cli {

namespace {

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

}  // namespace

bool real_path(const std::string& path, std::string& real) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    real = buf;
    return true;
}

std::string device_for_name(const std::string& name, const PortRoots& roots) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    const std::string id = roots.dev + "/serial/by-id/" + name;
    if (exists(id)) return id;
    if ((numbered(name, "ttyS") || numbered(name, "ttyUSB") || numbered(name, "ttyACM")) &&
        exists(roots.dev + "/" + name))
        return roots.dev + "/" + name;
    return "";
}

namespace {

// The serial ttys of sysfs whose /dev node is there: UARTs that answered, USB adapters with
// their descriptors.
std::vector<SerialPort> sysfs_ttys(const PortRoots& roots) {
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
    return ports;
}

void add_by_id_names(std::vector<SerialPort>& ports, const PortRoots& roots) {
    std::map<std::string, std::string> by_id;  // resolved device -> by-id link
    const std::string id_dir = roots.dev + "/serial/by-id";
    for (const auto& name : directory_entries(id_dir)) by_id[resolved_path(id_dir + "/" + name)] = id_dir + "/" + name;
    for (auto& p : ports) {
        auto it = by_id.find(resolved_path(p.device));
        if (it != by_id.end()) p.by_id = it->second;
    }
}

// The COM<n> links of $OSTRANA_COM_DIR: a listed device takes the number of the link to it; a
// link to anything else (a pseudo-terminal, a missing device) is a port of its own.
void add_com_links(std::vector<SerialPort>& ports, const std::string& com_dir) {
    for (const auto& name : directory_entries(com_dir)) {
        int n = 0;
        if (!com_name(name, n) || name.compare(0, 3, "COM") != 0) continue;
        std::string link = com_dir + "/" + name;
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

}  // namespace

std::vector<SerialPort> list_serial_ports(const PortRoots& roots) {
    std::vector<SerialPort> ports = sysfs_ttys(roots);
    add_by_id_names(ports, roots);
    if (!roots.com_dir.empty()) add_com_links(ports, roots.com_dir);
    std::stable_sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
        if ((a.com == 0) != (b.com == 0)) return a.com != 0;
        if (a.com != b.com) return a.com < b.com;
        return a.device < b.device;
    });
    return ports;
}

}  // namespace cli
