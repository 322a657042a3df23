#include "session.h"

#include <cstdlib>

#include "port_problem.h"
#include "port_system.h"

namespace cli {

bool valid_baud(const std::string& t) { return t == "9600" || t == "19200" || t == "38400"; }

Session::~Session() {
    // The port closes before the mapping goes; the library stays loaded (its exit handling
    // releases the port).
    close();
}

bool Session::map_port(PortSpec& port, std::string& why) {
    if (port.device.empty()) return true;
    if (!map_device_to_com1(port.device, port_links_, why)) return false;
    port.com = 1;
    return true;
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
              port_open_problem(device_path(port));
        return false;
    }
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

}  // namespace cli
