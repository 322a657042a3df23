// The bookkeeping of the one open of the port, the same on every system: which open a
// transfer holds, how many transfers hold it, and the wake that ends their waits. Each
// platform's port supplies the device and its few operations (serial_posix.cpp, serial_w32.cpp).
#pragma once

#include <atomic>

namespace serial {

// One open of the device, each platform's own: its handle and its wake.
struct PortDevice;

// What each platform does with its device.
PortDevice* open_device(int n);  // COM n opened for this library alone; null when it did not open
// The line settings and time-outs of a new open: false when the system refused them.
bool prepare_device(PortDevice& device);
void wake_device(PortDevice& device);  // every wait of this open's transfers ends at once
int close_device(PortDevice& device);  // closes and frees it: 1 when the system closed it, else 0
void pause_briefly();                  // a short sleep while transfers leave an open

// One open: the device and the transfers that hold it.
struct PortSession {
    PortDevice* device;
    std::atomic<int> users{0};
    // The device reported a hang-up or a failure that only a new open can mend.
    std::atomic<bool> gone{false};
};

// The open now in use, shared by the host's threads and the worker threads. A transfer holds the
// open it began on; close() wakes the transfers of the open it closes and waits for them alone,
// so a handle is never closed (and its value reused) under a transfer, and a close never waits
// for a transfer of a later open.
class PortSessions {
public:
    PortSessions() = default;
    ~PortSessions();  // a last resort: the owner closes first
    PortSessions(const PortSessions&) = delete;
    PortSessions& operator=(const PortSessions&) = delete;

    bool install(PortDevice* device);  // false (the device untouched) when an open is in use
    int close();                       // -1 when none is open, else close_device's result
    bool is_open() const { return session_.load() != nullptr; }
    bool gone();  // the open in use reported its device gone

private:
    std::atomic<PortSession*> session_{nullptr};
    // Transfers between reading `session_` and counting themselves on it: a few instructions.
    std::atomic<int> entering_{0};
    friend class SessionUse;
};

// One transfer's hold on the open in use when it began.
class SessionUse {
public:
    explicit SessionUse(PortSessions& sessions);
    ~SessionUse();
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;

    PortDevice* device() const { return session_ ? session_->device : nullptr; }  // null: not open
    bool closed() const { return sessions_.session_.load() != session_; }         // the open was closed since
    bool gone() const { return session_ && session_->gone.load(); }
    void mark_gone() {
        if (session_) session_->gone.store(true);
    }

private:
    PortSessions& sessions_;
    PortSession* session_;
};

}  // namespace serial
