// Phase 4: the firmware image's data bytes are a boot table (a 22-byte preamble, then blocks
// of word count, address and data); each block goes to the loader as "SA" and then "SD"
// chunks of at most 128 bytes, each written with "WD".
#include "platform/file_reader.h"
#include "serial/com_port.h"
#include "update/image_reader.h"
#include "update/update_job.h"

namespace {

constexpr std::uint32_t preamble_length = 22;
constexpr std::uint32_t header_length = 6;
constexpr int chunk_capacity = 128;

class BootTableSink : public ImageSink {
public:
    explicit BootTableSink(CUpdateJob& job) : job_(job) {}

    bool proceed() override { return job_.may_go_on(); }

    bool token(unsigned char b) override {
        if (outcome < 0 || table_ended) return false;
        std::uint32_t i = data_index_;
        if (i < preamble_length) {
            header_start_ = preamble_length;
        } else if (i < header_start_ + header_length) {
            take_header_byte(i - header_start_, b);
        } else {
            take_data_byte(i, b);
        }
        data_index_ = i + 1;
        job_.set_progress(data_index_);
        return outcome == 0 && !table_ended;
    }

    int outcome = 0;
    bool table_ended = false;  // a word count of 0: nothing after it is sent
    bool inside_block() const { return data_index_ > header_start_; }

private:
    void take_header_byte(std::uint32_t k, unsigned char b) {
        switch (k) {
            case 0: block_length_ = 2u * b; break;
            case 1:
                block_length_ += 512u * b;
                if (block_length_ == 0) table_ended = true;
                break;
            case 2: block_address_ = static_cast<std::uint32_t>(b) << 16; break;
            case 3: block_address_ += static_cast<std::uint32_t>(b) << 24; break;
            case 4: block_address_ += b; break;
            default: block_address_ += static_cast<std::uint32_t>(b) << 8; break;
        }
    }

    void take_data_byte(std::uint32_t i, unsigned char b) {
        std::uint32_t last = header_start_ + block_length_ + header_length - 1;
        if (i == header_start_ + header_length) {
            job_.send_address(block_address_);  // its reply is not acted upon
        }
        chunk_[chunk_fill_] = b;
        if (chunk_fill_ < chunk_capacity - 1 && i < last) {
            ++chunk_fill_;
        } else {
            send_chunk();
        }
        if (i >= last) header_start_ = i + 1;
    }

    void send_chunk() {
        bool accepted = job_.send_block(chunk_, static_cast<std::uint8_t>(chunk_fill_ + 1)) == 0;
        if (!accepted && job_.may_go_on()) {  // a reply the host's stop cut short is no refusal
            job_.running.store(0);
            fail();
        }
        // written even after a refused block: the loader expects the pair
        bool written = job_.write_data();
        if (!written && outcome == 0 && job_.may_go_on()) fail();
        chunk_fill_ = 0;
    }

    void fail() { outcome = -6; }

    CUpdateJob& job_;
    std::uint32_t data_index_ = 0;
    std::uint32_t header_start_ = 0;
    std::uint32_t block_length_ = 0;
    std::uint32_t block_address_ = 0;
    unsigned char chunk_[chunk_capacity] = {};
    int chunk_fill_ = 0;
};

}  // namespace

int CUpdateJob::program_firmware(const char* path) {
    FileReader file;
    if (int refused = open_image_to_send(path, file)) return refused;
    port.purge();
    progress.store(0);

    BootTableSink sink(*this);
    ImageEnd end = read_image(file, sink);
    int outcome = sink.outcome;
    if (end == ImageEnd::unterminated && outcome == 0) outcome = -1;  // changed since it was counted
    // A table that ends inside a header or a block is cut off: what is missing of it would
    // be lost without a word. Ending where a header would begin loses nothing.
    if (end == ImageEnd::etx && outcome == 0 && !sink.table_ended && sink.inside_block()) outcome = -1;
    if (sink.table_ended && outcome == 0) progress.store(100);
    publish(outcome);
    return outcome;
}
