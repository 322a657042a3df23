#include "watchdog.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "image/image_check.h"
#include "image/image_file.h"
#include "serial/line_settings.h"
#include "update/loader_protocol.h"

namespace cli {

namespace {

// The port's time-outs (serial/line_settings.h): every figure below is a sum of them, so it
// holds at every line rate. The exchanges are the loader protocol's (update/loader_protocol.h).
constexpr double write_ms(double bytes) { return serial::write_ms_per_byte * bytes + serial::write_ms_fixed; }
constexpr double read_ms(double bytes) { return serial::read_ms_per_byte * bytes + serial::read_ms_fixed; }
constexpr double length(const char* text) { return static_cast<double>(std::char_traits<char>::length(text)); }
constexpr double command_ms(const char* command) { return write_ms(length(command)); }

// One echoed byte of phase 1; the zero run and the two pauses.
constexpr double echoed_byte_ms = write_ms(1) + read_ms(loader::echo_reply_length);
constexpr double download_tail_ms = loader::max_zero_bytes * echoed_byte_ms + 2 * loader::pause_after_download_ms;
// Phase 2: every try of the identification and its read.
constexpr double identify_ms = loader::identify_tries *
                               (command_ms(loader::identify_command) + read_ms(loader::identify_reply_length));
// Phase 3, one sector: its command and one read (the erase's own time is the answer's).
constexpr double erase_command_ms = command_ms(loader::erase_steps[0].command) + read_ms(loader::ok_reply_length);
// Phase 4: the longest address command (ten digits) and its read; a chunk of n bytes: its frame
// and one read, then "WD" and one read.
constexpr double address_ms = write_ms(length(loader::address_command) + 10 + length(loader::command_end)) +
                              read_ms(loader::address_reply_length);
constexpr double chunk_ms(double n) {
    return write_ms(n + loader::frame_overhead) + read_ms(loader::ok_reply_length) + command_ms(loader::write_command) +
           read_ms(loader::ok_reply_length);
}
// The smallest block: a header and one word, sent as one address and one chunk of 2 bytes.
constexpr double densest_block_bytes = image::header_length + 2;
constexpr double densest_block_ms = address_ms + chunk_ms(2);

// The progress the library shows after `done` of `total` data bytes.
int percent(std::size_t done, std::size_t total) {
    if (done >= total) return 100;
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

// The most data bytes that pass while one percent is shown.
double bytes_per_step(std::size_t total) { return static_cast<double>(total) / 100.0 + 1; }

}  // namespace

StepPlan::StepPlan() : StepPlan(image::max_data_bytes, image::max_data_bytes) {}

StepPlan::StepPlan(std::size_t loader_bytes, std::size_t firmware_bytes)
    : loader_bytes_(loader_bytes), firmware_bytes_(firmware_bytes) {}

StepPlan::StepPlan(std::size_t loader_bytes, const std::vector<unsigned char>& firmware_data)
    : loader_bytes_(loader_bytes), firmware_bytes_(firmware_data.size()), program_ms_(101, 0.0) {
    image::for_each_block(firmware_data.data(), firmware_data.size(), [this](const image::BootBlock& b) {
        add_block(b);
        return true;
    });
}

// Each exchange counts at the progress the library shows while it runs: the address at the
// block's data start, a chunk at the index of its last byte.
void StepPlan::add_block(const image::BootBlock& b) {
    const std::size_t start = b.data_start();
    program_ms_[percent(start, firmware_bytes_)] += address_ms;
    for (std::size_t offset = 0; offset < b.held; offset += 128) {
        std::size_t n = std::min<std::size_t>(128, b.held - offset);
        program_ms_[percent(start + offset + n - 1, firmware_bytes_)] += chunk_ms(static_cast<double>(n));
    }
}

double StepPlan::work_seconds(int state, int progress) const {
    double ms = 0;
    switch (state) {
    case 1: ms = bytes_per_step(loader_bytes_) * echoed_byte_ms + download_tail_ms + 1000; break;
    case 2: ms = identify_ms; break;
    case 3: ms = erase_command_ms; break;
    case 4:
        if (program_ms_.empty()) {
            ms = (bytes_per_step(firmware_bytes_) / densest_block_bytes + 2) * densest_block_ms;
        } else {
            ms = program_ms_[static_cast<std::size_t>(std::clamp(progress, 0, 100))];
        }
        break;
    default: ms = 0;  // before the first state, or at the end
    }
    return ms / 1000.0;
}

double step_allowance(const StepPlan& plan, int state, int progress, double answer_timeout) {
    return answer_timeout + plan.work_seconds(state, progress);
}

char erase_sector_at(int progress) {
    // the library shows the progress of a sector before it sends its erase command ("EFx\r")
    char sector = loader::erase_steps[0].command[2];
    for (const loader::EraseStep& step : loader::erase_steps)
        if (progress >= step.progress) sector = step.command[2];
    return sector;
}

std::string awaited_words(int state, int progress) {
    switch (state) {
    case 1: return "the loader download (echo of the ROM boot loader at " + std::to_string(progress) + " %)";
    case 2: return "the identification of the loader";
    case 3: return std::string("the erase of sector ") + erase_sector_at(progress);
    case 4: return "a data frame or its write at " + std::to_string(progress) + " % of the firmware";
    default: return "the start of the update";
    }
}

bool StallWatch::observe(int state, int progress, double now) {
    if (state != state_ || progress != progress_) {
        state_ = state;
        progress_ = progress;
        since_ = now;
        return false;
    }
    if (limit_ <= 0) return false;
    double allowed = step_allowance(plan_, state, progress, limit_);
    if (now - since_ < allowed) return false;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", limit_);
    // the step's own exchanges were allowed their time; the controller then stayed silent
    reason_ = "no answer to " + awaited_words(state, progress) + " for " + seconds + " s";
    return true;
}

}  // namespace cli
