/*
 * Takes a subcommand from the port text it was given to an open port. parse_port_list turns the
 * text into PortSpecs; a Session then maps a device path to COM1, loads the library and opens the
 * port, in that order, and each step reports its failure through why. Two flags record how far the
 * session got, so that close() touches the port only when it was opened. The program's own
 * directory is found here too, since the library search starts from it.
 */
#include "session.h"

#include <cstdlib>

#include "args.h"
#include "com_links.h"
#include "port_list.h"
#include "port_match.h"
#include "port_problem.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace cli {

bool valid_baud(const std::string& t) { return t == "9600" || t == "19200" || t == "38400"; }

namespace {

std::string trimmed(const std::string& s) {
    // A string of blanks alone leaves a at npos, and the result is empty; this is how "5, ,6"
    // comes to be refused as having an empty item.
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// What a port item reaches, so that the same port named twice is caught.
std::string identity_of(const PortSpec& p) {
    // Devices are compared, not spellings: a bare COM number is first turned into its device path,
    // so a number and a path can be recognised as one port.
    return resolved_path(p.device.empty() ? com_device_path(p.com) : p.device);
}

}  // namespace

// Items are taken from left to right and the first bad one ends the parse. The list is cleared at
// the start, but after a failure it still holds the items accepted before the bad one, so callers
// must go by the return value.
bool parse_port_list(const std::string& text, std::vector<PortSpec>& ports, std::string& why) {
    ports.clear();
    const PortRoots roots = machine_roots();
    std::vector<SerialPort> listed;  // the machine's ports, listed once when an adapter is named
    bool listed_once = false;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        PortSpec p;
        p.label = item;
        std::string digits = item;
        // The prefix goes only when something follows it, in all capitals or all small letters:
        // "COM3" gives "3", while "COM" alone stays as it is and is not read as a number.
        if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0))
            digits = digits.substr(3);
        long n = 0;
        if (item.empty()) {
            why = "--port '" + text + "': an empty item in the list";
            return false;
        } else if (parse_int(digits, 1, 255, n)) {
            // Numbers above 9 are parsed too, so that "COM12" gets a message about the limit
            // rather than being looked up as a device name.
            if (n > 9) {
#if defined(_WIN32)
                why = "port " + item +
                      ": the library opens COM1 to COM9 only; give the adapter a free number from 1 to 9 "
                      "in the Device Manager: Ports (COM & LPT), the port's Properties, Port Settings, "
                      "Advanced, COM Port Number";
#else
                why = "port " + item + ": the library opens COM1 to COM9 only; give the device path instead";
#endif
                return false;
            }
            p.com = static_cast<int>(n);
        } else if (is_usb_port_name(item)) {
            // One listing serves all adapters named in the text, so they are matched against the
            // same set of ports.
            if (!listed_once) listed = list_serial_ports(roots);
            listed_once = true;
            int at = match_usb_port(item, listed, why);
            if (at < 0) return false;
            const SerialPort& found = listed[static_cast<size_t>(at)];
#if defined(_WIN32)
            if (found.com < 1 || found.com > 9) {
                why = "port " + item + " is " + found.device + ": the library opens COM1 to COM9 only";
                return false;
            }
            p.com = found.com;
#else
            p.device = found.device;
            // Each port given by device carries COM number 1, so in a list of several it is the
            // device that tells them apart; map_port later makes COM1 lead to it.
            p.com = 1;
#endif
        } else {
#if defined(_WIN32)
            why = "port " + item + ": give a COM number (1 to 9), usb-serial:SERIAL or usb:VID:PID";
            return false;
#else
            // A slash marks a path, which is taken unchecked at this point; a name without one is
            // looked up and refused when nothing is found.
            std::string device = item.find('/') != std::string::npos ? item : device_for_name(item, roots);
            if (device.empty()) {
                why = "port '" + item +
                      "': give a COM number (1 to 9), a device path such as /dev/ttyUSB0, a name of "
                      "/dev/serial/by-id, usb-serial:SERIAL or usb:VID:PID ('ostrana ports' lists them)";
                return false;
            }
            p.device = device;
            p.com = 1;
#endif
        }
        for (const auto& earlier : ports) {
            if (identity_of(earlier) == identity_of(p)) {
                why = "--port names the same port twice: " + earlier.label + " and " + p.label;
                return false;
            }
        }
        ports.push_back(p);
        if (comma == std::string::npos) break;
        // After a trailing comma, as in "5,", start equals the text's length; the next round then
        // sees an empty item and refuses the list.
        start = comma + 1;
    }
    return !ports.empty();
}

Session::~Session() {
    // The port closes before the mapping goes; the library stays loaded (its exit handling
    // releases the port).
    close();
}

bool Session::map_port(PortSpec& port, std::string& why) {
    // A plain COM number needs no link and passes through unchanged.
    if (port.device.empty()) return true;
#if defined(_WIN32)
    why = "device paths are not supported on Windows";
    return false;
#else
    char resolved[PATH_MAX];
    // The link is made in another directory, where a relative target would lead elsewhere, so the
    // path is made absolute first. This also catches a device that does not exist before any
    // directory is created.
    if (!::realpath(port.device.c_str(), resolved)) {
        why = "cannot open " + port_open_problem(port.device);
        return false;
    }
    std::string reason;
    if (!port_links_.make("ostrana-port-", reason)) {
        why = "cannot make a temporary directory for the port mapping";
        return false;
    }
    if (!port_links_.link(1, resolved, reason)) {
        why = "cannot link " + port_links_.com(1) + " to " + resolved;
        return false;
    }
    port.com = 1;
    return true;
#endif
}

// A path given by the caller or the environment gets a single attempt with no fallback, so a wrong
// one is reported instead of quietly loading another library. Only the default name goes on to
// further places.
bool Session::load(const std::string& path, std::string& why) {
    std::vector<std::string> tried;
    auto attempt = [&](const std::string& p) {
        if (lib.load(p)) {
            library_path = p.empty() ? std::string(default_library_name()) : p;
            return true;
        }
        // The error text is copied after each failed attempt, so the final message can show the
        // reason for every place tried.
        tried.push_back((p.empty() ? std::string(default_library_name()) : p) + ": " + lib.error_text);
        return false;
    };
    const char* env = std::getenv("OSTRANA_LIBRARY");
    bool ok = false;
    if (!path.empty()) {
        ok = attempt(path);
    } else if (env && *env) {
        // A variable that is set but empty counts as not set.
        ok = attempt(env);
    } else {
        ok = attempt("");
#if defined(OSTRANA_INSTALL_LIBRARY)
        // installed: PREFIX/bin/ostrana finds PREFIX/LIBDIR/libostrana.so.N, wherever the prefix is
        if (!ok) ok = attempt(program_directory() + "../" OSTRANA_INSTALL_LIBRARY);
#endif
#if defined(OSTRANA_BUILD_LIBRARY) && defined(OSTRANA_BUILD_CLI_DIR)
        // The library built beside this program, but only for the program in its build folder:
        // an installed or copied program never picks up a build tree's library.
        if (!ok && program_directory() == std::string(OSTRANA_BUILD_CLI_DIR) + "/") ok = attempt(OSTRANA_BUILD_LIBRARY);
#endif
    }
    if (!ok) {
        why = "cannot load the library";
        for (const auto& t : tried) why += "\n  " + t;
        why += "\n  (give --library PATH or set OSTRANA_LIBRARY)";
        return false;
    }
    loaded_ = true;
    return true;
}

bool Session::open(const PortSpec& port, const std::string& baud, std::string& why) {
    lib.open_comx(port.com);
    unsigned char none = 0;
    // A zero-length write sends nothing and tells whether the library has the port open.
    if (lib.sendarray(&none, 0) < 0) {
        // the library tells only that it failed; the device itself tells why
        why = "cannot open " + (port.device.empty() ? "COM" + std::to_string(port.com) + ": " : std::string()) +
              port_open_problem(port.device.empty() ? com_device_path(port.com) : port.device);
        return false;
    }
    // Set only once the probe write has succeeded, so after a failed open close() does not call
    // the library.
    opened_ = true;
    if (!baud.empty()) lib.set_baudrate(baud.c_str());
    return true;
}

bool Session::connect(PortSpec& port, const std::string& library, const std::string& baud, std::string& why) {
    // The first failing step stops the chain and its reason is the one left in why.
    return map_port(port, why) && load(library, why) && open(port, baud, why);
}

void Session::close() {
    // Clearing opened_ makes a second call do nothing, as when the destructor runs after an
    // explicit close. loaded_ stays set, so open() can be called again.
    if (loaded_ && opened_) lib.close_comx();
    opened_ = false;
}

std::string program_path() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return std::string(buf, n);
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
#endif
}

std::string program_directory() {
    std::string p = program_path();
    size_t cut = p.find_last_of("\\/");
    // The separator is kept so that callers can append a name directly: "/opt/bin/ostrana" gives
    // "/opt/bin/".
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

}  // namespace cli
