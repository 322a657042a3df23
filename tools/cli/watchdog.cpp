#include "watchdog.h"

#include <algorithm>
#include <cstdio>

#include "image/image_check.h"
#include "image/image_file.h"
#include "update/loader_protocol.h"

namespace cli {

namespace {

// The port's time-outs: a write of n bytes gives up after 3 n + 300 ms, a read of n bytes
// after 10 n + 500 ms. Every figure below is a sum of them, so it holds at every line rate.
constexpr double write_ms(double bytes) { return 3 * bytes + 300; }
constexpr double read_ms(double bytes) { return 10 * bytes + 500; }

// One echoed byte of phase 1; the zero run (up to ten bytes) and the two pauses of 1000 ms.
constexpr double echoed_byte_ms = write_ms(1) + read_ms(1);
constexpr double download_tail_ms = 10 * echoed_byte_ms + 2 * 1000;
// Phase 2: five tries of "CS\r" and a 9-byte read.
constexpr double identify_ms = 5 * (write_ms(3) + read_ms(9));
// Phase 3, one sector: "EFx\r" and one 5-byte read (the erase's own time is the answer's).
constexpr double erase_command_ms = write_ms(4) + read_ms(5);
// Phase 4: "SA" with up to ten digits and a 15-byte read; a chunk of n bytes: its frame of
// n + 6 bytes and a 5-byte read, then "WD\r" and one 5-byte read.
constexpr double address_ms = write_ms(13) + read_ms(15);
constexpr double chunk_ms(double n) { return write_ms(n + 6) + read_ms(5) + write_ms(3) + read_ms(5); }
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

StepPlan::StepPlan(std::size_t loader_bytes, std::size_t firmware_bytes, const std::vector<image::BootBlock>& blocks)
    : loader_bytes_(loader_bytes), firmware_bytes_(firmware_bytes), program_ms_(101, 0.0) {
    for (const image::BootBlock& b : blocks) add_block(b);
}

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

StepPlan plan_for_images(const std::string& loader_path, const std::string& firmware_path) {
    image::ImageCheck loader = image::check_image(loader_path.c_str(), image::ImageRole::loader);
    image::ImageCheck firmware = image::check_image(firmware_path.c_str(), image::ImageRole::firmware);
    if (!loader.ok() || !firmware.ok()) return StepPlan();
    return StepPlan(loader.data.size(), firmware.data);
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
