// What the update's phases need of a serial line: write, read within the line's time-out,
// purge both ways, is-open, is-gone. A plain table of functions over a context, so that the library's port
// (port_line) and a test's simulated controller are interchangeable without virtual calls.
#pragma once

#include <cstring>

namespace serial {

// Whether a whole write went out.
enum class WriteOutcome { written, not_open, cut_short };

struct Line {
    void* context = nullptr;
    WriteOutcome (*write)(void* context, const unsigned char* bytes, int n) = nullptr;
    // Up to n bytes, waiting no longer than the time-out of a transfer of n bytes
    // (read_timeout_ms, serial/line_settings.h) from the call: the count read, 0 when
    // nothing came or the line is not open.
    int (*read)(void* context, unsigned char* bytes, int n) = nullptr;
    // Discards both queues: what was received and not read, and what was written and not yet sent.
    void (*purge)(void* context) = nullptr;
    bool (*query_open)(void* context) = nullptr;
    // The device hung up or failed (an adapter pulled out): no read can bring a reply any more.
    bool (*is_gone)(void* context) = nullptr;
    // Bytes received and not yet read, without waiting (a line without it is read the full way).
    int (*available)(void* context) = nullptr;
    // Waits up to ms for a byte to be received (none there yet), on the driver; then what
    // available tells. A line without it is looked at each millisecond by its callers.
    int (*wait_available)(void* context, int ms) = nullptr;

    WriteOutcome write_all(const unsigned char* bytes, int n) const { return write(context, bytes, n); }
    WriteOutcome write_text(const char* text) const {
        return write(context, reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
    }
    int read_some(unsigned char* bytes, int n) const { return read(context, bytes, n); }
    int read_byte() const {  // 0..255, -1 when nothing came
        unsigned char b = 0;
        return read(context, &b, 1) == 1 ? b : -1;
    }
    void purge_both_ways() const { purge(context); }
    bool is_open() const { return query_open(context); }
    bool gone() const { return is_gone && is_gone(context); }
    int waiting_bytes() const { return available ? available(context) : 0; }
};

class CComPort;

// The line of the library's port; the port must outlive it.
Line port_line(CComPort& port);

}  // namespace serial
