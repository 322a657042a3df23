// One JSON object per line, for production lines and CI that read the host's output.
#pragma once

#include <string>

namespace cli {

// A JSON string literal, quoted and escaped.
std::string json_quote(const std::string& text);

// Builds one object: JsonObject().add("event", "port").add("com", 3).text()
class JsonObject {
public:
    JsonObject& add(const char* key, const std::string& value);
    JsonObject& add(const char* key, const char* value) { return add(key, std::string(value)); }
    JsonObject& add(const char* key, int value) { return add(key, static_cast<long>(value)); }
    JsonObject& add(const char* key, long value);
    JsonObject& add(const char* key, double value);
    JsonObject& add(const char* key, bool value);
    JsonObject& add_null(const char* key);
    // value is already JSON (an object or an array)
    JsonObject& add_raw(const char* key, const std::string& json);
    std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

private:
    void key(const char* k);
    std::string body_;
};

// Prints the object as one line on stdout and flushes it.
void print_json(const JsonObject& object);

}  // namespace cli
