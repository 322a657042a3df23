/*
 * Renders a listed port as a text line or a JSON object, and gathers the names that select a port.
 * The text leaves out an empty USB field or link, while the JSON keeps the key with null, so its
 * set of keys is the same for each port. The longer JSON form extends the shorter one with the
 * result of port_argument.
 */
#include "port_view.h"

#include <algorithm>
#include <cstdio>

#include "port_match.h"

namespace cli {

std::string port_text(const SerialPort& p) {
    char head[80];
    std::snprintf(head, sizeof head, "%-6s %s", p.com ? ("COM" + std::to_string(p.com)).c_str() : "-",
                  p.device.c_str());
    std::string s = head;
    s += "  " + p.kind;
    if (!p.friendly_name.empty()) s += " \"" + p.friendly_name + "\"";
    if (!p.vendor_id.empty()) {
        s += " " + p.vendor_id + ":" + p.product_id;
        if (!p.manufacturer.empty()) s += " " + p.manufacturer;
        if (!p.product.empty()) s += " " + p.product;
        if (!p.serial.empty()) s += ", serial " + p.serial;
    }
    if (!p.by_id.empty()) s += "  by-id " + p.by_id;
    if (!p.com_link.empty()) s += "  as " + p.com_link;
    if (p.dangling) s += " (a dangling link)";
    return s;
}

JsonObject port_json(const SerialPort& p) {
    JsonObject o;
    o.add("event", "port");
    if (p.com) o.add("com", p.com);
    else
        o.add_null("com");
    o.add("device", p.device).add("kind", p.kind);
    auto optional = [&o](const char* key, const std::string& value) {
        if (value.empty()) o.add_null(key);
        else
            o.add(key, value);
    };
    optional("by_id", p.by_id);
    optional("com_link", p.com_link);
    optional("vendor_id", p.vendor_id);
    optional("product_id", p.product_id);
    optional("serial", p.serial);
    optional("manufacturer", p.manufacturer);
    optional("product", p.product);
    optional("friendly_name", p.friendly_name);
    o.add("dangling", p.dangling);
    return o;
}

// p must be an element of all, since port_argument recognises it by address; with a copy the
// serial number would not be chosen.
JsonObject port_json(const SerialPort& p, const std::vector<SerialPort>& all) {
    JsonObject o = port_json(p);
    bool stable = false;
    o.add("port_arg", port_argument(p, all, stable)).add("stable", stable);
    return o;
}

std::vector<std::string> port_names(const std::vector<SerialPort>& ports) {
    std::vector<std::string> names;
    // Two adapters of one model give the same usb:VID:PID, which is kept once, in the place where
    // it first came up.
    auto add = [&names](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& p : ports) {
        if (p.com) add(std::to_string(p.com));
        // The matcher skips dangling ports too, so only the COM number is offered for one.
        if (p.dangling) continue;
        add(p.device);
        add(by_id_name(p));
        add(usb_serial_name(p));
        add(usb_id_name(p));
    }
    return names;
}

}  // namespace cli
