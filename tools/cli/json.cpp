/*
 * Builds one JSON object as text, member by member, and prints it on a line of its own. Each add
 * writes its key through key(), appends the value and returns the object so that calls can be
 * chained. The closing brace is added only by text(), so an object can be printed and still take
 * more members.
 */
#include "json.h"

#include <cstdio>

namespace cli {

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
    // through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonObject::key(const char* k) {
    // An empty body means this is the first member, which opens the brace.
    body_ += body_.empty() ? "{" : ",";
    body_ += json_quote(k) + ":";
}

JsonObject& JsonObject::add(const char* k, const std::string& value) {
    key(k);
    body_ += json_quote(value);
    return *this;
}

JsonObject& JsonObject::add(const char* k, long value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const char* k, double value) {
    key(k);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    body_ += buf;
    return *this;
}

JsonObject& JsonObject::add(const char* k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add_null(const char* k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonObject& JsonObject::add_raw(const char* k, const std::string& json) {
    key(k);
    body_ += json;
    return *this;
}

void print_json(const JsonObject& object) {
    std::fprintf(stdout, "%s\n", object.text().c_str());
    std::fflush(stdout);
}

}  // namespace cli
