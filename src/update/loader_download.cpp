// Phase 1: the loader image goes to the processor's ROM boot loader one byte at a time, each
// echoed, then zero bytes until one is not echoed.
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

constexpr int max_zero_bytes = 10;
constexpr int pause_after_download_ms = 1000;

}  // namespace

int CUpdateJob::send_echoed(int b) {
    port.purge();
    port.write_byte(b);
    return port.read_byte() == (b & 0xFF) ? 0 : -5;
}

int CUpdateJob::download_loader(const std::vector<unsigned char>& image) {
    byte_count = static_cast<std::uint32_t>(image.size());
    if (port.is_open() != 0) {
        publish(-2);
        return -2;
    }
    progress.store(0);
    port.purge();
    if (send_echoed('A') != 0) {
        publish(-4);
        return -4;
    }
    pause_ms(pause_after_download_ms);

    int outcome = 0;
    std::uint32_t sent = 0;
    for (unsigned char byte : image) {
        if (running.load() != 1) break;
        int echoed = send_echoed(byte);
        ++sent;
        set_progress(sent);
        if (sent == byte_count) echoed = 0;  // the last byte's echo is not required
        if (echoed != 0) {
            if (running.load() != 1) break;  // the host's stop cut the exchange short
            outcome = echoed;
            break;
        }
    }
    if (outcome == 0 && sent == byte_count) {
        // The loader echoes zero bytes once it runs; the first one missing ends the run.
        for (int echoed = 0; echoed < max_zero_bytes; ++echoed) {
            if (send_echoed(0x00) != 0) break;
        }
        pause_ms(pause_after_download_ms);
    }
    publish(outcome);
    return outcome;
}
