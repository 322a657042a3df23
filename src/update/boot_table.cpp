// Phase 4: the firmware image's boot table (update/boot_table_parse.h), block by block: each
// block's address goes to the loader with "SA", its data in "SD" chunks of at most 128 bytes,
// each written with "WD".
#include <algorithm>

#include "serial/com_port.h"
#include "update/boot_table_parse.h"
#include "update/update_job.h"

namespace {

constexpr std::size_t chunk_capacity = 128;

class BlockSender {
public:
    BlockSender(CUpdateJob& job, bool& cleared_run_flag) : job_(job), cleared_run_flag_(cleared_run_flag) {}

    // Sends one block; false when the phase ends here (a failure, or the host's stop).
    bool send(const unsigned char* data, const image::BootBlock& block) {
        const std::size_t start = block.data_start();
        job_.set_progress(static_cast<std::uint32_t>(start));  // the preamble and the headers so far
        if (job_.running.load() != 1) return false;
        bool address_taken = job_.send_address(block.address) == 0;
        job_.set_progress(static_cast<std::uint32_t>(start + 1));
        if (!address_taken) {
            // The loader did not take the address: the data would go elsewhere.
            if (!stopped_by_host()) fail();
            return false;
        }
        for (std::size_t offset = 0; offset < block.held; offset += chunk_capacity) {
            if (job_.running.load() != 1) return false;
            std::size_t n = std::min(chunk_capacity, block.held - offset);
            job_.set_progress(static_cast<std::uint32_t>(start + offset + n - 1));
            send_chunk(data + start + offset, n);
            job_.set_progress(static_cast<std::uint32_t>(start + offset + n));
            if (outcome < 0) return false;
        }
        return true;
    }

    int outcome = 0;

private:
    bool stopped_by_host() const { return job_.running.load() != 1 && !cleared_run_flag_; }

    void send_chunk(const unsigned char* chunk, std::size_t n) {
        bool accepted = job_.send_block(chunk, static_cast<std::uint8_t>(n)) == 0;
        if (!accepted && job_.running.load() == 1) {
            job_.running.store(0);
            cleared_run_flag_ = true;
            fail();
        }
        // written even after a refused block: the loader expects the pair
        bool written = job_.write_data();
        if (!written && !stopped_by_host()) fail();  // a wait the host's stop cut short is no refusal
    }

    void fail() {
        outcome = -6;
        job_.publish(outcome);
    }

    CUpdateJob& job_;
    bool& cleared_run_flag_;
};

}  // namespace

int CUpdateJob::program_firmware(const std::vector<unsigned char>& image) {
    byte_count = static_cast<std::uint32_t>(image.size());
    image::BootTable table = image::parse_boot_table(image);
    if (!table.whole()) {  // the update refuses such an image before it begins
        publish(-1);
        return -1;
    }
    if (port.is_open() != 0) {
        publish(-2);
        return -2;
    }
    port.purge();
    progress.store(0);

    BlockSender sender(*this, cleared_by_phase_);
    for (const image::BootBlock& block : table.blocks) {
        if (!sender.send(image.data(), block)) break;
    }
    // Data bytes after the zero word count are not sent.
    if (sender.outcome == 0 && running.load() == 1) progress.store(100);
    publish(sender.outcome);
    return sender.outcome;
}
