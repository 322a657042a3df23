// The one serial port of the library: blocking, byte-level transfers with fixed time-outs.
#pragma once

#include "serial/port_session.h"

namespace serial {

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
    void set_baud(const char* text);
    void purge();                                      // discard both queues
    int write_byte(int b);                             // the byte sent (0..255), -1 when not open
    int read_byte();                                   // 0..255, -1 when not open or nothing came within 510 ms
    int write_array(const unsigned char* buf, int n);  // count written, -1 when not open
    int read_array(unsigned char* buf, int n);         // 1..n, -1 when not open or nothing came
    int write_string(const char* text);                // count written, -1 when not open
    // read_array for the update's line: 0 when nothing came or not open, and a device that is
    // gone ends the read at once instead of being sat out (the line's waits look at gone()).
    int read_line(unsigned char* buf, int n);
    int available();  // bytes received and not read, at once; 0 when not open
    // available, once a byte came or ms passed (at once when bytes wait), waiting on the driver.
    int wait_available(int ms);

    // The device of the open in use reported a hang-up or a failure (an adapter pulled out):
    // reading on cannot bring an answer. A new open starts afresh.
    bool gone();

private:
    PortSessions sessions;
};

// n when COM port n can be opened now (it is closed again at once), else -1.
int probe_port(int n);

}  // namespace serial
