// Phase 1: the loader image goes to the processor's ROM boot loader one byte at a time, each
// echoed, then zero bytes until one is not echoed.
#include "update/loader_protocol.h"
#include "update/update_job.h"

using loader::max_zero_bytes;
using loader::pause_after_download_ms;

void CUpdateJob::pause_unless_stopped(int ms) {
    constexpr std::int64_t slice_ms = 10;
    const std::int64_t end = clock.now() + ms;
    while (may_go_on()) {
        std::int64_t left = end - clock.now();
        if (left <= 0) return;
        clock.pause(static_cast<int>(left < slice_ms ? left : slice_ms));
    }
}

update::Exchange CUpdateJob::send_echoed(unsigned char b) {
    line.purge_both_ways();
    if (line.write_all(&b, 1) != serial::WriteOutcome::written) return update::Exchange::write_failed;
    return line.read_byte() == b ? update::Exchange::accepted : update::Exchange::refused;
}

update::Outcome CUpdateJob::download_loader(const std::vector<unsigned char>& image) {
    using update::Exchange;
    using update::Outcome;
    byte_count = static_cast<std::uint32_t>(image.size());
    if (!line.is_open()) return publish(Outcome::port_closed);
    if (!may_go_on()) return Outcome::ok;  // stopped while the images were read: nothing goes out
    progress.store(0);
    line.purge_both_ways();
    if (send_echoed(loader::opening_byte) != Exchange::accepted) return publish(Outcome::no_a_echo);
    pause_unless_stopped(pause_after_download_ms);
    if (!may_go_on()) return Outcome::ok;

    Outcome outcome = Outcome::ok;
    std::uint32_t sent = 0;
    for (unsigned char byte : image) {
        if (!may_go_on()) break;
        Exchange echoed = send_echoed(byte);
        ++sent;
        set_progress(sent);
        // The last byte's echo is not required; its write is.
        if (sent == byte_count && echoed == Exchange::refused) echoed = Exchange::accepted;
        if (echoed != Exchange::accepted) {
            outcome = Outcome::bad_echo;
            break;
        }
    }
    if (outcome == Outcome::ok && sent == byte_count && may_go_on()) {
        // The loader echoes zero bytes once it runs; the first one missing ends the run. A stop
        // ends it, and the pause, within one exchange.
        for (int echoed = 0; echoed < max_zero_bytes && may_go_on(); ++echoed) {
            if (send_echoed(0x00) != Exchange::accepted) break;
        }
        pause_unless_stopped(pause_after_download_ms);
    }
    return publish(outcome);
}
