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
        // Refused: the loader took another address (or none was sent), so the data would go elsewhere.
        if (address != update::Exchange::accepted && address != update::Exchange::unconfirmed) {
            fail(address);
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
        update::Exchange sent = job_.send_block(chunk);
        if (sent != update::Exchange::accepted) {
            job_.running.store(0);
            fail(sent);
        }
        // A stop during the frame's reply ends the update within that read: "WD" is not sent,
        // and the loader holds the frame unwritten. Nothing sent, nothing to write.
        if (job_.stopped_by_host() || sent == update::Exchange::stray) return;
        // written even after a refused block: the loader expects the pair
        update::Exchange written = job_.write_data();
        if (written != update::Exchange::accepted) fail(written);
    }

    // The first failure is the one the phase ends with.
    void fail(update::Exchange exchange) {
        if (outcome != update::Outcome::ok) return;
        outcome = exchange == update::Exchange::stray ? update::Outcome::stray_bytes
                  : exchange == update::Exchange::odd ? update::Outcome::odd_reply
                                                      : update::Outcome::block_refused;
    }

    CUpdateJob& job_;
};

update::Outcome CUpdateJob::program_firmware(const std::vector<unsigned char>& image) {
    byte_count = static_cast<std::uint32_t>(image.size());
    image::BootTable table = image::parse_boot_table(image);
    // the update refuses such an image before it begins
    if (!table.whole()) return publish(update::Outcome::image_refused);
    if (!line.is_open()) return publish(update::Outcome::port_closed);
    if (!replies.line_clear(line, true)) return publish(update::Outcome::stray_bytes);
    progress.store(0);

    BlockSender sender(*this);
    image::for_each_block(image.data(), image.size(),
                          [&](const image::BootBlock& block) { return sender.send(image.data(), block); });
    // Data bytes after the zero word count are not sent.
    if (sender.outcome == update::Outcome::ok && may_go_on()) {
        // The last reply was the last byte: a reply taken too soon would leave its own late.
        if (!replies.quiet_after_last_reply(line, loader::ok_reply_length))
            return publish(update::Outcome::stray_bytes);
        progress.store(100);
    }
    return publish(sender.outcome);
}
