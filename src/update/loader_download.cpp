// Phase 1: the loader image goes to the processor's ROM boot loader one byte at a time, each
// echoed, then zero bytes until one is not echoed.
#include <chrono>

#include "platform/file_reader.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/image_reader.h"
#include "update/update_job.h"

namespace {

constexpr int max_zero_bytes = 10;
constexpr int pause_after_download_ms = 1000;

class LoaderSink : public ImageSink {
public:
    explicit LoaderSink(CUpdateJob& job, std::uint32_t total) : job_(job), total_(total) {}

    bool proceed() override { return job_.may_go_on(); }

    bool token(unsigned char byte) override {
        if (outcome < 0) return false;
        int echoed = job_.send_echoed(byte);
        ++sent_;
        job_.set_progress(sent_);
        if (sent_ == total_) echoed = 0;  // the last byte's echo is not required
        if (echoed != 0 && !proceed()) return false;  // the host's stop cut the exchange short
        outcome = echoed;
        return outcome == 0;
    }

    bool line_done() override {
        if (outcome == 0 && sent_ == total_ && !zero_run_done_) zero_run();
        return proceed() && outcome == 0;
    }

    int outcome = 0;

private:
    // The loader echoes zero bytes once it runs; the first one missing ends the run. A stop
    // ends it, and the pause, within one exchange.
    void zero_run() {
        zero_run_done_ = true;
        for (int echoed = 0; echoed < max_zero_bytes && proceed(); ++echoed) {
            if (job_.send_echoed(0x00) != 0) break;
        }
        job_.pause_unless_stopped(pause_after_download_ms);
    }

    CUpdateJob& job_;
    std::uint32_t total_;
    std::uint32_t sent_ = 0;
    bool zero_run_done_ = false;
};

}  // namespace

void CUpdateJob::pause_unless_stopped(int ms) {
    using Clock = std::chrono::steady_clock;
    constexpr long long slice_ms = 10;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (may_go_on()) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        pause_ms(static_cast<int>(left < slice_ms ? left : slice_ms));
    }
}

int CUpdateJob::send_echoed(int b) {
    port.purge();
    port.write_byte(b);
    return port.read_byte() == (b & 0xFF) ? 0 : -5;
}

int CUpdateJob::download_loader(const char* path) {
    FileReader file;
    if (int refused = open_image_to_send(path, file)) return refused;
    if (!may_go_on()) return 0;  // stopped while the image was read: nothing goes out
    progress.store(0);
    port.purge();
    if (send_echoed('A') != 0) {
        if (!may_go_on()) return 0;  // the host's stop cut the exchange short
        publish(-4);
        return -4;
    }
    pause_unless_stopped(pause_after_download_ms);
    if (!may_go_on()) return 0;

    LoaderSink sink(*this, byte_count);
    if (read_image(file, sink) == ImageEnd::unterminated && sink.outcome == 0) {
        sink.outcome = -1;  // the file changed under us since it was counted
    }
    publish(sink.outcome);
    return sink.outcome;
}
