// A wire trace for real hardware: the library is given a pseudo-terminal, and a relay thread
// copies every byte between it and the device, writing each with a time stamp to a file.
// The library itself keeps no log; this keeps it so.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#if !defined(_WIN32)
#include <thread>
#endif

namespace cli {

class WireTrace {
public:
    WireTrace() = default;
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;
    ~WireTrace() { stop(); }

    // Opens the device (raw, at 38400 as the library opens) and the trace file, makes the
    // pseudo-terminal and starts the relay; slave is the path for the library to open. The
    // device then follows the speed the library sets. Linux only.
    bool start(const std::string& device, const std::string& file, std::string& slave, std::string& why);
    // Ends the relay and closes everything; the file then holds the whole trace.
    void stop();
#if defined(_WIN32)
    bool running() const { return false; }
#else
    bool running() const { return thread_.joinable(); }
#endif

private:
    void relay();

    int master_ = -1;
    int slave_keep_ = -1;  // held open so the master never sees the line hang up
    int device_ = -1;
    bool set_exclusive_ = false;  // this relay put the device in exclusive mode: cleared on stop
    std::FILE* out_ = nullptr;
    std::atomic<bool> stopping_{false};
#if !defined(_WIN32)
    std::thread thread_;
#endif
};

}  // namespace cli
