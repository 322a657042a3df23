// The one serial port of the library: blocking, byte-level transfers with fixed time-outs.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <termios.h>
#endif

class CComPort {
public:
    CComPort();
    ~CComPort();  // does not close: the owner calls release() first
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    int open(int n);             // n, or -1 when n > 255 or the device did not open
    int close();                 // -1 when not open, else the system's close result (non-zero: closed)
    int is_open() const;         // 0 when open, -1 when not
    void release();              // close when open
    void set_baud(const char* text);
    void purge();                // discard both queues
    int write_byte(int b);       // the byte sent (0..255), -1 when not open
    int read_byte();             // 0..255, -1 when not open or nothing came within 510 ms
    int write_array(const unsigned char* buf, int n);  // count written, -1 when not open
    int read_array(unsigned char* buf, int n);         // 1..n, -1 when not open or nothing came
    int write_string(const char* text);                // count written, -1 when not open

private:
    // The handle is shared by the host's threads and the worker threads.
#if defined(_WIN32)
    std::atomic<HANDLE> handle;
    // Transfers under way; close() waits for them, so a handle is never closed (and its
    // value reused) under a reader.
    std::atomic<int> users{0};
#else
    std::atomic<int> handle;     // file descriptor, -1 when not open
    // close() wakes transfers under way on other threads through this pipe and waits for
    // them to leave, so a descriptor is never closed (and its number reused) under a reader.
    std::atomic<int> wake_read{-1};
    std::atomic<int> wake_write{-1};
    std::atomic<int> users{0};
#endif
    friend class PortUse;
};

// n when COM port n can be opened now (it is closed again at once), else -1.
int probe_port(int n);
