// The serial port on Windows: a COM device opened for exclusive, overlapped access.
#include "serial/com_port.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/monotonic.h"
#include "serial/com_path.h"
#include "serial/line_settings.h"

namespace serial {

namespace {

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The rate, 8N1 with no flow control, and the port's time-outs; false when the driver refuses
// either (Windows checks a DCB more strictly than some emulations do).
bool write_line_settings(HANDLE h, int baud) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = TRUE;  // Windows has no other mode, and documents the flag as required
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Windows refuses a DCB whose XON and XOFF characters are equal, as they are in a
    // cleared block; with XON/XOFF off they are never used, so any distinct pair does.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(h, &dcb)) return false;

    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadTotalTimeoutMultiplier = read_ms_per_byte;
    timeouts.ReadTotalTimeoutConstant = read_ms_fixed;
    timeouts.WriteTotalTimeoutMultiplier = write_ms_per_byte;
    timeouts.WriteTotalTimeoutConstant = write_ms_fixed;
    return SetCommTimeouts(h, &timeouts) != 0;
}

}  // namespace

// One open of the device: its handle, opened for overlapped requests, and the event that tells
// this open's transfers to cancel their requests and leave.
struct PortDevice {
    HANDLE h;
    HANDLE closing;  // manual reset: once set, it stays set for every transfer still to see it
    // A purge ends the requests under way with ERROR_OPERATION_ABORTED, which then says nothing
    // about the device. A request that ends while a purge runs, or after a purge that ran since
    // it began, may have been ended by that purge.
    std::atomic<int> purging{0};
    std::atomic<unsigned> purges_done{0};
    // A request of this open was cancelled and its driver did not give it back: requests after
    // it would queue behind it, so none is made any more. Only a new open starts afresh.
    std::atomic<bool> stuck{false};
    // A wait for a byte that its driver did not give back: only one may be pending on a handle,
    // so the waits after it are looks with a pause. Reads and writes go on as before.
    std::atomic<bool> wait_left{false};
};

void wake_device(PortDevice& d) { SetEvent(d.closing); }

int close_device(PortDevice& d) {
    int closed = CloseHandle(d.h);
    CloseHandle(d.closing);
    delete &d;
    return closed;
}

void pause_briefly() { Sleep(1); }

namespace {

using CancelIoExCall = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

// Cancels one request of this thread's. CancelIoEx (Vista and later) cancels exactly that
// request; before it, CancelIo cancels every request the calling thread has on the handle,
// which here is the same one.
// Looked up as the port opens, on the host's thread: GetProcAddress takes the loader's lock, which
// an unload holds while it closes the port under a worker's pending transfer (a lookup in the
// worker's cancel would wait for the unload, which waits for the worker).
std::atomic<CancelIoExCall> cancel_io_ex{nullptr};

void look_up_cancel_io_ex() {
    if (cancel_io_ex.load()) return;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel)
        cancel_io_ex.store(
            reinterpret_cast<CancelIoExCall>(reinterpret_cast<void*>(GetProcAddress(kernel, "CancelIoEx"))));
}

void cancel_own(HANDLE h, OVERLAPPED& ov) {
    CancelIoExCall cancel_ex = cancel_io_ex.load();
    if (cancel_ex) {
        cancel_ex(h, &ov);
    } else {
        CancelIo(h);
    }
}

// What a removed adapter or a hung-up line gives. Wine, for a pty whose far end closed, fails
// a read with ERROR_BROKEN_PIPE and a write with ERROR_NOT_READY, both at once.
bool device_gone_error(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE: return true;
    default: return false;
    }
}

// Past the driver's own time-out, a request is given this long before it is cancelled.
constexpr DWORD driver_slack_ms = 100;
// After its cancel, a request is given this long to end. A cancel does not wait for the request
// to end, and a driver may never end it (a USB adapter pulled out); the transfer then leaves it
// to the driver, so that no close, stop or unload waits longer than this for it.
constexpr DWORD cancel_grace_ms = 200;
// A request that the driver ends this near its limit ended with its time-out (the driver's
// timer moves in ticks of about 16 ms), not early.
constexpr DWORD tick_ms = 20;

// One overlapped request and everything the system may still write once it is under way: the
// OVERLAPPED, its event and the bytes. On the heap, so that a request left to its driver (see
// cancel_grace_ms) stays valid whenever it ends, the caller's frame and buffer long gone and the
// library perhaps unloaded: such a request is never freed, on purpose.
struct Request {
    OVERLAPPED ov;
    unsigned char bytes[1];  // n of them

    static Request* make(DWORD n) {
        void* raw = std::malloc(offsetof(Request, bytes) + (n > 0 ? n : 1));
        if (!raw) return nullptr;
        Request* q = new (raw) Request;
        std::memset(&q->ov, 0, sizeof q->ov);
        q->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!q->ov.hEvent) {
            std::free(raw);
            return nullptr;
        }
        return q;
    }
    // Only once the system is done with it.
    void free() {
        CloseHandle(ov.hEvent);
        std::free(this);
    }
};

// The monotonic clock in milliseconds; a DWORD, so that differences survive its wrap.
DWORD elapsed_ms_now() { return static_cast<DWORD>(platform::monotonic_ms()); }

// One transfer on the open in use when it began.
class Transfer {
public:
    explicit Transfer(PortSessions& sessions) : use_(sessions), device_(use_.device()) {}
    bool open() const { return device_ != nullptr; }
    HANDLE handle() const { return device_->h; }
    PortDevice& device() const { return *device_; }
    bool gone() const { return use_.gone(); }

    // Reads up to n bytes within limit_ms of the call. A request the driver ends early with
    // part of the count is followed by another until the count or the limit. A read that
    // brought nothing is sat out to the limit, unless `sit_out_gone` is false and the device is gone.
    int read_until(unsigned char* buf, int n, DWORD limit_ms, bool sit_out_gone = true) {
        DWORD started = elapsed_ms_now();
        int got = 0;
        while (got < n) {
            DWORD spent = elapsed_ms_now() - started;
            if (spent >= limit_ms || (got > 0 && spent + tick_ms >= limit_ms)) break;
            // The first request's own time-out is the limit: the driver ends it. A later one's
            // is longer, so it is cancelled at the limit.
            DWORD wait_ms = got == 0 ? limit_ms - spent + driver_slack_ms : limit_ms - spent;
            Outcome r = request(Kind::read, buf + got, static_cast<DWORD>(n - got), wait_ms);
            got += static_cast<int>(r.count);
            if (r.closed) return got;
            if (r.error != 0) {
                ClearCommError(device_->h, nullptr, nullptr);  // else the next request may be refused
                if (!r.cancelled && device_gone_error(r.error) && !r.purged) use_.mark_gone();
                break;
            }
            if (r.count == 0) break;  // the driver's time-out: nothing more came
        }
        // A failing device answers at once; the caller still waits out the time-out, so that no
        // loop above it can spin. A close ends the wait.
        if (got == 0 && (sit_out_gone || !use_.gone())) sit_out(started, limit_ms);
        return got;
    }

    // Bytes received and not read; 0 when the driver does not tell.
    int queued() const {
        COMSTAT status;
        std::memset(&status, 0, sizeof status);
        if (!ClearCommError(device_->h, nullptr, &status)) return 0;
        return static_cast<int>(status.cbInQue);
    }

    // queued(), once a byte came (the driver's EV_RXCHAR) or wait_ms passed, at once when bytes
    // wait. A byte that came between the look and the request is seen when the wait ends.
    int wait_queued(DWORD wait_ms) {
        int n = queued();
        if (n > 0 || wait_ms == 0) return n;
        if (device_->wait_left.load()) {
            Sleep(1);
            return queued();
        }
        Outcome r = request(Kind::wait_char, nullptr, sizeof(DWORD), wait_ms);
        // A driver that refuses the wait is looked at again after a pause of its own, never in a
        // spin. Its error says nothing sure of the device (under Wine the wait on a working port
        // ends with one); a gone device is found by the read that follows.
        if (r.error != 0 && !r.closed && !r.cancelled) Sleep(1);
        return queued();
    }

    int write_all(const unsigned char* buf, int n) {
        Outcome r = request(Kind::write, const_cast<unsigned char*>(buf), static_cast<DWORD>(n),
                            static_cast<DWORD>(write_timeout_ms(n)) + driver_slack_ms);
        if (r.error != 0 && !r.closed) {
            ClearCommError(device_->h, nullptr, nullptr);
            if (!r.cancelled && device_gone_error(r.error) && !r.purged) use_.mark_gone();
        }
        return static_cast<int>(r.count);
    }

private:
    enum class Kind { read, write, wait_char };
    struct Outcome {
        DWORD count = 0;
        DWORD error = 0;         // the request's failure, 0 when none
        bool closed = false;     // the open is being closed: the request was cancelled for that
        bool cancelled = false;  // cancelled by this transfer (closed, or past its time)
        bool purged = false;     // a purge came while the request was under way
        bool left = false;       // not ended within cancel_grace_ms of its cancel: left to the driver
    };

    // One overlapped request with its own event, waited together with the closing event. When
    // the open closes or the wait runs out, the request is cancelled and waited for up to
    // cancel_grace_ms; one still under way then is left to the driver (Request), the open is
    // marked stuck and gone (a wait for a byte: only the waits stop), and the transfer reports
    // nothing done. A read's bytes reach `buf`
    // only once the request has ended.
    Outcome request(Kind kind, unsigned char* buf, DWORD n, DWORD wait_ms) {
        const bool write = kind == Kind::write;
        Outcome r;
        if (device_->stuck.load()) {
            r.error = ERROR_OPERATION_ABORTED;
            return r;
        }
        unsigned purges = device_->purges_done.load();
        Request* q = Request::make(n);
        if (!q) {
            r.error = ERROR_NOT_ENOUGH_MEMORY;
            return r;
        }
        if (write) std::memcpy(q->bytes, buf, n);
        // The event mask of a wait is written by the system into the request, as a read's bytes are.
        BOOL done = kind == Kind::write  ? WriteFile(device_->h, q->bytes, n, nullptr, &q->ov)
                    : kind == Kind::read ? ReadFile(device_->h, q->bytes, n, nullptr, &q->ov)
                                         : WaitCommEvent(device_->h, reinterpret_cast<DWORD*>(q->bytes), &q->ov);
        DWORD error = done ? 0 : GetLastError();
        if (!done && error != ERROR_IO_PENDING) {
            r.error = error;
        } else {
            if (!done) {
                HANDLE events[2] = {q->ov.hEvent, device_->closing};
                DWORD woke = WaitForMultipleObjects(2, events, FALSE, wait_ms);
                if (woke != WAIT_OBJECT_0) {
                    // Setting the mask again ends a pending wait at once (WaitCommEvent's own
                    // rule); the cancel is for a driver that does not keep it.
                    if (kind == Kind::wait_char) SetCommMask(device_->h, EV_RXCHAR);
                    cancel_own(device_->h, q->ov);
                    r.cancelled = true;
                    r.closed = woke == WAIT_OBJECT_0 + 1 || use_.closed();
                    r.left = WaitForSingleObject(q->ov.hEvent, cancel_grace_ms) != WAIT_OBJECT_0;
                }
            }
            if (r.left && kind == Kind::wait_char) {
                // a wait that is not given back holds no bytes: the line is not stuck for it
                r.error = ERROR_OPERATION_ABORTED;
                device_->wait_left.store(true);
                return r;  // q stays with the driver for good
            }
            if (r.left) {
                r.error = ERROR_OPERATION_ABORTED;
                device_->stuck.store(true);
                use_.mark_gone();
                return r;  // q stays with the driver for good
            }
            if (!GetOverlappedResult(device_->h, &q->ov, &r.count, FALSE)) r.error = GetLastError();
            if (kind == Kind::read && r.count > 0) std::memcpy(buf, q->bytes, r.count);
        }
        q->free();
        r.purged = device_->purging.load() != 0 || device_->purges_done.load() != purges;
        return r;
    }

    // Waits until limit_ms after `started`, or until the open closes.
    void sit_out(DWORD started, DWORD limit_ms) {
        DWORD spent = elapsed_ms_now() - started;
        if (spent < limit_ms) WaitForSingleObject(device_->closing, limit_ms - spent);
    }

    SessionUse use_;
    PortDevice* device_;
};

}  // namespace

CComPort::CComPort() = default;

CComPort::~CComPort() = default;

PortDevice* open_device(int n) {
    look_up_cancel_io_ex();
    HANDLE h = CreateFileA(com_device_path(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (!valid(h)) return nullptr;
    PortDevice* d = new (std::nothrow) PortDevice{h, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    if (!d || !d->closing) {
        CloseHandle(h);
        delete d;
        return nullptr;
    }
    return d;
}

bool prepare_device(PortDevice& d) {
    SetupComm(d.h, 1024, 1024);  // a request for queue sizes; the driver may keep its own
    if (!write_line_settings(d.h, open_baud)) return false;
    SetCommMask(d.h, EV_RXCHAR);  // what wait_available waits for; a driver without it is looked at instead
    ClearCommError(d.h, nullptr, nullptr);
    return true;
}

void CComPort::set_baud(const char* text) {
    Transfer use(sessions);
    if (use.open()) write_line_settings(use.handle(), baud_for_text(text));
}

void CComPort::purge() {
    Transfer use(sessions);
    if (!use.open()) return;
    use.device().purging.fetch_add(1);
    PurgeComm(use.handle(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    use.device().purges_done.fetch_add(1);
    use.device().purging.fetch_sub(1);
}

int CComPort::write_byte(int b) {
    Transfer use(sessions);
    if (!use.open()) return -1;
    unsigned char c = static_cast<unsigned char>(b & 0xFF);
    use.write_all(&c, 1);
    return c;
}

int CComPort::read_byte() {
    Transfer use(sessions);
    if (!use.open()) return -1;
    unsigned char c = 0;
    if (use.read_until(&c, 1, static_cast<DWORD>(read_timeout_ms(1))) != 1) return -1;
    return c;
}

int CComPort::write_array(const unsigned char* buf, int n) {
    Transfer use(sessions);
    if (!use.open()) return -1;
    if (n <= 0) return 0;
    return use.write_all(buf, n);
}

int CComPort::read_array(unsigned char* buf, int n) {
    Transfer use(sessions);
    if (!use.open() || n <= 0) return -1;
    int got = use.read_until(buf, n, static_cast<DWORD>(read_timeout_ms(n)));
    return got > 0 ? got : -1;
}

int CComPort::read_line(unsigned char* buf, int n) {
    Transfer use(sessions);
    if (!use.open() || n <= 0 || use.gone()) return 0;
    return use.read_until(buf, n, static_cast<DWORD>(read_timeout_ms(n)), false);
}

int CComPort::available() {
    Transfer use(sessions);
    if (!use.open()) return 0;
    HANDLE h = use.handle();
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(h, &errors, &status)) return 0;
    return static_cast<int>(status.cbInQue);
}

int CComPort::wait_available(int ms) {
    Transfer use(sessions);
    if (!use.open()) return 0;
    return use.wait_queued(static_cast<DWORD>(ms > 0 ? ms : 0));
}

int probe_port(int n) {
    if (n > 255) return -1;
    HANDLE h = CreateFileA(com_device_path(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (!valid(h)) return -1;
    CloseHandle(h);
    return n;
}

}  // namespace serial
