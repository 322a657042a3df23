#include "serial/line_settings.h"

#include <cstring>

namespace serial {

namespace {

struct Rate {
    const char* text;
    int baud;
};
constexpr Rate rates[] = {{"38400", 38400}, {"19200", 19200}, {"9600", 9600}};
constexpr int fallback_baud = 9600;

}  // namespace

int baud_for_text(const char* text) {
    for (const Rate& rate : rates) {
        if (text && std::strcmp(text, rate.text) == 0) return rate.baud;
    }
    return fallback_baud;
}

}  // namespace serial
