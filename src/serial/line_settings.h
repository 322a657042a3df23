// The line's settings, the same on every system: the rates a host chooses by their text, and
// the time-outs of a transfer. Each platform's port applies them in its own terms.
#pragma once

namespace serial {

// 8 data bits, no parity, one stop bit, no flow control; this rate after every open.
constexpr int open_baud = 38400;

// The rate of a host's text: "38400", "19200" or "9600"; anything else (a null text too) 9600.
int baud_for_text(const char* text);

// A transfer of n bytes may take this long: a fixed part plus a part per byte.
constexpr int read_ms_per_byte = 10;
constexpr int read_ms_fixed = 500;
constexpr int write_ms_per_byte = 3;
constexpr int write_ms_fixed = 300;

// The read and write time-outs (ms) of a transfer of n bytes, at most the largest int.
constexpr int clamp_timeout_ms(long long ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }
constexpr int read_timeout_ms(int n) {
    return clamp_timeout_ms(static_cast<long long>(read_ms_per_byte) * n + read_ms_fixed);
}
constexpr int write_timeout_ms(int n) {
    return clamp_timeout_ms(static_cast<long long>(write_ms_per_byte) * n + write_ms_fixed);
}

}  // namespace serial
