#include "serial/line_settings.h"

#include <cstring>

namespace {

struct Rate {
    const char* text;
    int baud;
};
constexpr Rate rates[] = {{"38400", 38400}, {"19200", 19200}, {"9600", 9600}};
constexpr int fallback_baud = 9600;

int clamp_ms(long long ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }

}  // namespace

int baud_for_text(const char* text) {
    for (const Rate& rate : rates) {
        if (text && std::strcmp(text, rate.text) == 0) return rate.baud;
    }
    return fallback_baud;
}

int read_timeout_ms(int n) { return clamp_ms(static_cast<long long>(read_ms_per_byte) * n + read_ms_fixed); }
int write_timeout_ms(int n) { return clamp_ms(static_cast<long long>(write_ms_per_byte) * n + write_ms_fixed); }
