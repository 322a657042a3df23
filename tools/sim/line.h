// The simulator's end of the serial line: a new pseudo-terminal or an existing device.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class SimLine {
public:
    SimLine() = default;
    ~SimLine() { close(); }
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // Makes a pty pair, sets the slave raw 8N1 and keeps a slave fd open, so the far end
    // never sees a hang-up while the host closes and reopens the port.
    bool open_pty(std::string& error);
    // Opens an existing serial device raw 8N1 at baud.
    bool open_device(const std::string& path, long baud, std::string& error);

    int fd() const { return fd_; }
    // The rate the host last set on its end of the pty (the pair shares one setting); 0 for a
    // device, whose own UART garbles a wrong rate, or a rate not known here.
    long host_baud() const;
    const std::string& path() const { return path_; }  // the slave (or device) path
    void close();

private:
    int fd_ = -1;     // pty master or device
    int slave_ = -1;  // own slave fd (pty only)
    std::string path_;
};

// Time stamps for bytes on a paced line, where each byte takes byte_us (0: unpaced).
class LinePacer {
public:
    explicit LinePacer(std::int64_t byte_us) : byte_us_(byte_us) {}
    // When a byte that may start at t has fully crossed the line; books the line till then.
    std::int64_t slot(std::int64_t t) {
        last_ = next_free(t);
        return last_;
    }
    // The same, without booking.
    std::int64_t next_free(std::int64_t t) const { return (last_ > t ? last_ : t) + byte_us_; }

private:
    std::int64_t byte_us_;
    std::int64_t last_ = 0;
};

// Sets a termios rate; false when the rate is not one the system knows.
bool sim_set_raw(int fd, long baud, std::string& error);
