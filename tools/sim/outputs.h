// The files the simulator writes: transcript, raw wire bytes, flash and erase dumps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class SimOutputs {
public:
    ~SimOutputs();
    // Opens (and truncates) every named file; false with a message when one cannot be written.
    bool open(const std::string& transcript, const std::string& wire_out, const std::string& flash_out,
              const std::string& erased_out, std::string& error);

    void host_bytes(std::int64_t ms, const std::uint8_t* bytes, std::size_t n);
    void sim_bytes(std::int64_t ms, const std::uint8_t* bytes, std::size_t n);
    void command(std::int64_t ms, const std::string& text);
    // Rewrites the flash and erase dumps; false with a message on a write error.
    bool dumps(const std::string& flash_text, const std::string& erased_text, std::string& error);

private:
    void line(std::int64_t ms, const char* kind, const std::string& text);

    std::FILE* transcript_ = nullptr;
    int wire_ = -1;
    std::string flash_path_;
    std::string erased_path_;
};
