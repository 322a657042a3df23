// Phase 4: the firmware image's boot table (image/boot_table_parse.h), block by block: each
// block's address goes to the loader with "SA", its data in "SD" frames of at most
// loader::max_block_bytes bytes (update/loader_protocol.h), each written with "WD".

#include "image/boot_table_parse.h"
#include "update/update_job.h"

class CUpdateJob::BlockSender {
public:
    explicit BlockSender(CUpdateJob& job) : job_(job) {}

    // Sends one block; false when the phase ends here (a failure, or the host's stop).
    bool send(const unsigned char* data, const image::BootBlock& block) {
        const std::size_t start = block.data_start();
        job_.set_progress(static_cast<std::uint32_t>(start));  // the preamble and the headers so far
        if (!job_.may_go_on()) return false;
        update::Exchange address = job_.send_address(block.address);
        job_.set_progress(static_cast<std::uint32_t>(start + 1));
        if (address == update::Exchange::refused || address == update::Exchange::write_failed) {
            // The loader took another address (or none was sent): the data would go elsewhere.
            fail();
            return false;
        }
        for (std::size_t offset = 0; offset < block.held;) {
            if (!job_.may_go_on()) return false;
            loader::FrameData chunk = loader::FrameData::first(data + start + offset, block.held - offset);
            job_.set_progress(static_cast<std::uint32_t>(start + offset + chunk.size() - 1));
            send_chunk(chunk);
            offset += chunk.size();
            job_.set_progress(static_cast<std::uint32_t>(start + offset));
            if (outcome != update::Outcome::ok) return false;
        }
        return true;
    }

    update::Outcome outcome = update::Outcome::ok;

private:
    void send_chunk(loader::FrameData chunk) {
        bool accepted = job_.send_block(chunk) == update::Exchange::accepted;
        if (!accepted) {
            job_.running.store(0);
            fail();
        }
        // written even after a refused block: the loader expects the pair
        bool written = job_.write_data() == update::Exchange::accepted;
        if (!written) fail();
    }

    void fail() { outcome = update::Outcome::block_refused; }

    CUpdateJob& job_;
};

update::Outcome CUpdateJob::program_firmware(const std::vector<unsigned char>& image) {
    byte_count = static_cast<std::uint32_t>(image.size());
    image::BootTable table = image::parse_boot_table(image);
    // the update refuses such an image before it begins
    if (!table.whole()) return publish(update::Outcome::image_refused);
    if (!line.is_open()) return publish(update::Outcome::port_closed);
    line.purge_both_ways();
    progress.store(0);

    BlockSender sender(*this);
    image::for_each_block(image.data(), image.size(),
                          [&](const image::BootBlock& block) { return sender.send(image.data(), block); });
    // Data bytes after the zero word count are not sent.
    if (sender.outcome == update::Outcome::ok && may_go_on()) progress.store(100);
    return publish(sender.outcome);
}
