// A controller on the far end of a pty for whole updates: the ROM boot loader echoes every
// byte until the loader's boot table has ended, the loader then echoes a few zero bytes and
// answers its commands with full-length replies. A trigger may hang the line up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "pty_peer.h"

class FarEnd {
public:
    enum class Event { rom_byte, zero_byte, command };
    // Asked for every byte (rom/zero) or command that arrives; true hangs the line up before
    // it is answered.
    using HangUp = std::function<bool(Event, const std::string& what, std::size_t count)>;

    // fall_silent: at the trigger the far end only stops answering, the line stays up.
    FarEnd(PtyPeer& peer, HangUp hang_up = nullptr, int zero_echoes = 3, bool fall_silent = false);
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    std::vector<std::string> commands() const;
    std::size_t rom_bytes() const { return rom_count_.load(); }  // bytes echoed by the ROM
    bool hung_up() const { return hung_up_.load(); }

private:
    void serve();
    void take(unsigned char b);
    void answer(const std::string& command);
    bool check(Event e, const std::string& what, std::size_t count);

    PtyPeer& peer_;
    HangUp hang_up_;
    int zero_echoes_;
    bool fall_silent_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    std::atomic<std::size_t> rom_count_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;

    // ROM side: the boot table is followed to its terminating zero word count.
    enum class Mode { rom_wait_a, rom_table, zeros, commands } mode_ = Mode::rom_wait_a;
    std::size_t table_index_ = 0, block_end_ = 0;
    unsigned words_ = 0;
    int zeros_ = 0;
    std::string pending_;
    std::thread thread_;
};
