// The serial port on Windows: a COM device opened for exclusive, blocking access.
#include "serial/com_port.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "serial/com_path.h"
#include "serial/line_settings.h"

namespace {

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A read that brought nothing before its time-out (a failing device returns at once)
// is stretched to the full time-out, so a caller that polls the port does not spin.
void wait_out_read(DWORD started, int n) {
    DWORD limit = static_cast<DWORD>(read_timeout_ms(n));
    DWORD spent = GetTickCount() - started;
    if (spent < limit) Sleep(limit - spent);
}

using CancelIoExCall = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

// Ends a synchronous transfer another thread has under way on the handle, where the system
// offers that; otherwise the transfer ends with its time-out.
void cancel_transfers(HANDLE h) {
    static CancelIoExCall cancel = reinterpret_cast<CancelIoExCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelIoEx")));
    if (cancel) cancel(h, nullptr);
}

// The rate, 8N1 with no flow control, and the port's time-outs.
void write_line_settings(HANDLE h, int baud) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Windows refuses a DCB whose XON and XOFF characters are equal, as they are in a
    // cleared block; with XON/XOFF off they are never used, so any distinct pair does.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    SetCommState(h, &dcb);

    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadTotalTimeoutMultiplier = read_ms_per_byte;
    timeouts.ReadTotalTimeoutConstant = read_ms_fixed;
    timeouts.WriteTotalTimeoutMultiplier = write_ms_per_byte;
    timeouts.WriteTotalTimeoutConstant = write_ms_fixed;
    SetCommTimeouts(h, &timeouts);
}

}  // namespace

// One open of the device: its handle and the transfers under way on it.
struct CComPort::Session {
    HANDLE h;
    std::atomic<int> users{0};
};

// One transfer's hold on the open it began on: while any is held, close() does not close it.
class PortUse {
public:
    explicit PortUse(CComPort& port) : port_(port) {
        port_.entering.fetch_add(1);
        session_ = port_.session.load();
        if (session_) session_->users.fetch_add(1);
        port_.entering.fetch_sub(1);
        h = session_ ? session_->h : nullptr;
    }
    ~PortUse() {
        if (session_) session_->users.fetch_sub(1);
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;
    bool open() const { return valid(h); }
    HANDLE h;

private:
    CComPort& port_;
    CComPort::Session* session_;
};

std::string com_device_path(int n) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", n);
    return path;
}

CComPort::CComPort() = default;

CComPort::~CComPort() {
    Session* s = session.exchange(nullptr);  // the owner released it; this is a last resort
    if (!s) return;
    CloseHandle(s->h);
    delete s;
}

int CComPort::open(int n) {
    if (n > 255) return -1;
    HANDLE h = CreateFileA(com_device_path(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (!valid(h)) return -1;

    SetupComm(h, 1024, 1024);
    write_line_settings(h, open_baud);

    Session* s = new (std::nothrow) Session{h};
    Session* none = nullptr;
    if (!s || !session.compare_exchange_strong(none, s)) {  // another thread opened a port meanwhile
        CloseHandle(h);
        delete s;
        return -1;
    }
    return n;
}

int CComPort::close() {
    Session* s = session.exchange(nullptr);
    if (!s) return -1;
    while (entering.load() != 0) Sleep(0);
    // Again and again: a transfer that held the open may only now begin its call.
    while (s->users.load() != 0) {
        cancel_transfers(s->h);
        Sleep(1);
    }
    int closed = CloseHandle(s->h);
    delete s;
    return closed;
}

void CComPort::abandon() {
    Session* s = session.exchange(nullptr);
    if (s) CloseHandle(s->h);  // the session itself stays: a dead thread's transfer may hold it
}

bool CComPort::is_open() const { return session.load() != nullptr; }

void CComPort::release() {
    if (is_open()) close();
}

void CComPort::set_baud(const char* text) {
    PortUse use(*this);
    if (use.open()) write_line_settings(use.h, baud_for_text(text));
}

void CComPort::purge() {
    PortUse use(*this);
    HANDLE h = use.h;
    if (use.open()) PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

int CComPort::write_byte(int b) {
    PortUse use(*this);
    HANDLE h = use.h;
    if (!valid(h)) return -1;
    unsigned char c = static_cast<unsigned char>(b & 0xFF);
    DWORD written = 0;
    WriteFile(h, &c, 1, &written, nullptr);
    return c;
}

int CComPort::read_byte() {
    PortUse use(*this);
    HANDLE h = use.h;
    if (!valid(h)) return -1;
    unsigned char c = 0;
    DWORD got = 0;
    DWORD started = GetTickCount();
    if (!ReadFile(h, &c, 1, &got, nullptr) || got != 1) {
        wait_out_read(started, 1);
        return -1;
    }
    return c;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    PortUse use(*this);
    HANDLE h = use.h;
    if (!valid(h)) return -1;
    if (n <= 0) return 0;
    DWORD written = 0;
    WriteFile(h, buf, static_cast<DWORD>(n), &written, nullptr);
    return static_cast<int>(written);
}

int CComPort::read_array(unsigned char* buf, int n) {
    PortUse use(*this);
    HANDLE h = use.h;
    if (!valid(h) || n <= 0) return -1;
    DWORD got = 0;
    DWORD started = GetTickCount();
    if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr) || got == 0) {
        wait_out_read(started, n);
        return -1;
    }
    return static_cast<int>(got);
}

int CComPort::write_string(const char* text) {
    return write_array(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

int CComPort::available() {
    PortUse use(*this);
    HANDLE h = use.h;
    if (!valid(h)) return 0;
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(h, &errors, &status)) return 0;
    return static_cast<int>(status.cbInQue);
}

int probe_port(int n) {
    if (n > 255) return -1;
    HANDLE h = CreateFileA(com_device_path(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (!valid(h)) return -1;
    CloseHandle(h);
    return n;
}
