// A wire trace for real hardware: the library is given a pseudo-terminal, and a relay thread
// copies every byte between it and the device, writing each with a time stamp to a file.
// The library itself keeps no log; this keeps it so. Linux only (wire_trace_posix.cpp); on
// Windows start() says so (wire_trace_w32.cpp), with the words of wire_trace_missing().
#pragma once

#include <memory>
#include <string>

namespace cli {

class WireTrace {
public:
    WireTrace();
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;
    ~WireTrace();

    // Opens the device (raw, at 38400 as the library opens) and the trace file, makes the
    // pseudo-terminal and starts the relay; slave is the path for the library to open. The
    // device then follows the speed the library sets.
    bool start(const std::string& device, const std::string& file, std::string& slave, std::string& why);
    // Ends the relay and closes everything; the file then holds the whole trace.
    void stop();
    bool running() const;

private:
    struct Relay;  // the device, the pseudo-terminal, the file and the thread between them
    std::unique_ptr<Relay> relay_;
};

// Why this system makes no wire trace; nullptr where it makes one.
const char* wire_trace_missing();

}  // namespace cli
