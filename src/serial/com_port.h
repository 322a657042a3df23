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

    int open(int n);  // n, or -1 when n > 255 or the device did not open
    int close();      // -1 when not open, else the system's close result (non-zero: closed)
    bool is_open() const;
    void release();  // close when open
    // Closes without waiting for the transfers under way (at process exit, when the threads
    // that made them are gone); what they held is left.
    void abandon();
    void set_baud(const char* text);
    void purge();                                      // discard both queues
    int write_byte(int b);                             // the byte sent (0..255), -1 when not open
    int read_byte();                                   // 0..255, -1 when not open or nothing came within 510 ms
    int write_array(const unsigned char* buf, int n);  // count written, -1 when not open
    int read_array(unsigned char* buf, int n);         // 1..n, -1 when not open or nothing came
    int write_string(const char* text);                // count written, -1 when not open
    int available();                                   // bytes received and not read, at once; 0 when not open

    struct Session;  // one open of the device (each platform's own)

private:
    // One open of the device, shared by the host's threads and the worker threads. A transfer
    // holds the open it began on; close() wakes the transfers of the open it closes and waits
    // for them alone, so a handle is never closed (and its value reused) under a reader, and a
    // close never waits for a reader of a later open.
    std::atomic<Session*> session{nullptr};
    // Transfers between reading `session` and counting themselves on it: a few instructions.
    std::atomic<int> entering{0};
    friend class PortUse;
};

// n when COM port n can be opened now (it is closed again at once), else -1.
int probe_port(int n);
