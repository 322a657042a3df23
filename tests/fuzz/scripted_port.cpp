// CComPort with an in-memory far end: "open" succeeds for any n up to 255, writes are logged and
// answered at once, reads take what the answers left and never wait.
#include "scripted_port.h"

#include <cstring>
#include <deque>
#include <string>

#include "serial/com_path.h"
#include "serial/com_port.h"

namespace {
// Kept outside CComPort, so the replies belong to the far end and not to one port object: close
// leaves unread ones in place, and purge or reset empties them.
scripted::Mode mode = scripted::Mode::rom;
std::vector<unsigned char> log;
std::deque<unsigned char> replies;
std::string pending;  // the loader's command being gathered

void reply(const std::string& text) { replies.insert(replies.end(), text.begin(), text.end()); }

void far_end_takes(unsigned char b) {
    log.push_back(b);
    if (mode == scripted::Mode::rom) {
        replies.push_back(b);
        return;
    }
    pending += static_cast<char>(b);
    // Inside SD the byte 0x0D can be data, so the count in the third byte decides where the frame
    // ends; the other commands end at CR.
    if (pending.size() >= 2 && pending[0] == 'S' && pending[1] == 'D') {
        // Until the third byte is there the length is unknown. With n = 128 the frame is complete
        // at 134 bytes; the cast keeps that count positive where char is signed.
        if (pending.size() < 3 || pending.size() < static_cast<unsigned char>(pending[2]) + 6u) return;
    } else if (b != '\r') {
        return;
    }
    std::string head = pending.substr(0, 2);
    if (head == "CS") reply("C:0105\r\n>");
    else if (head == "SA") reply(pending);
    else if (head == "SD" || head == "WD" || head == "EF") reply("OK\r\n>");
    pending.clear();
}
}  // namespace

namespace scripted {
void reset(Mode m) {
    mode = m;
    log.clear();
    replies.clear();
    pending.clear();
}
const std::vector<unsigned char>& written() { return log; }
}  // namespace scripted

std::string com_device_path(int n) { return "scripted:COM" + std::to_string(n); }

// The scripted line's one open: the port points at it while open.
struct CComPort::Session {};
namespace {
// Just its address matters: a non-null session means open.
CComPort::Session the_open;
}

CComPort::CComPort() = default;
CComPort::~CComPort() = default;

// Returns n itself on success. A second open without a close between gives -1 and leaves the first
// one standing.
int CComPort::open(int n) {
    if (n > 255 || session.load()) return -1;
    session.store(&the_open);
    return n;
}

// The exchange takes the pointer and clears it in one step, so of two closes in a row the first
// gets 1 and the second -1.
int CComPort::close() { return session.exchange(nullptr) ? 1 : -1; }

void CComPort::abandon() { close(); }
bool CComPort::is_open() const { return session.load() != nullptr; }
void CComPort::release() { close(); }
void CComPort::set_baud(const char*) {}
void CComPort::purge() { replies.clear(); }

// The low eight bits are sent and returned: 0x141 sends 0x41 and returns 0x41, so a result of -1
// can mean nothing but a closed port.
int CComPort::write_byte(int b) {
    if (!is_open()) return -1;
    far_end_takes(static_cast<unsigned char>(b & 0xFF));
    return b & 0xFF;
}

// A zero byte is returned as 0; -1 means closed or nothing left to read.
int CComPort::read_byte() {
    if (!is_open() || replies.empty()) return -1;
    int b = replies.front();
    replies.pop_front();
    return b;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    if (!is_open()) return -1;
    for (int i = 0; i < n; ++i) far_end_takes(buf[i]);
    // A negative n skips the loop and counts as nothing written, which keeps it apart from the -1
    // of a closed port.
    return n < 0 ? 0 : n;
}

int CComPort::read_array(unsigned char* buf, int n) {
    // Nothing to read gives -1, not 0; past this line at least one byte is copied.
    if (!is_open() || n <= 0 || replies.empty()) return -1;
    int got = 0;
    while (got < n && !replies.empty()) {
        buf[got++] = replies.front();
        replies.pop_front();
    }
    return got;
}

int CComPort::write_string(const char* text) {
    return write_array(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

int probe_port(int n) { return n <= 255 ? n : -1; }
