#include "wrong_rate.h"

namespace {

// The line level (1 idle/mark, 0 space) during sender bit `bit` of the frames; idle outside.
int level(const std::uint8_t* bytes, std::size_t n, long long bit) {
    if (bit < 0) return 1;
    long long frame = bit / 10;
    if (frame >= static_cast<long long>(n)) return 1;
    int k = static_cast<int>(bit % 10);
    if (k == 0) return 0;  // start bit
    if (k == 9) return 1;  // stop bit
    return (bytes[frame] >> (k - 1)) & 1;
}

}  // namespace

std::vector<std::uint8_t> as_received(const std::uint8_t* bytes, std::size_t n, long sent_baud, long read_baud) {
    if (sent_baud == read_baud || sent_baud <= 0 || read_baud <= 0) return {bytes, bytes + n};
    std::vector<std::uint8_t> out;
    // Times in units of 1 / (sent_baud * read_baud) s: a sender bit lasts read_baud units, a
    // receiver bit sent_baud units, so every instant is an exact integer.
    const long long ts = read_baud, tr = sent_baud;
    const long long end_bit = static_cast<long long>(n) * 10;
    auto level_at = [&](long long t) { return level(bytes, n, t / ts); };
    long long search_bit = 0;  // first sender bit boundary where a falling edge may start a frame
    while (search_bit < end_bit) {
        // The line only changes at sender bit boundaries: find the next falling edge.
        long long edge = search_bit;
        while (edge < end_bit && !(level(bytes, n, edge) == 0 && level(bytes, n, edge - 1) == 1)) ++edge;
        if (edge >= end_bit) break;
        const long long t0 = edge * ts;
        auto sample = [&](int k) { return level_at(t0 + (2 * k + 1) * tr / 2); };
        if (sample(0) != 0) {  // too short a start bit: noise to the receiver
            search_bit = edge + 1;
            continue;
        }
        std::uint8_t value = 0;
        for (int k = 1; k <= 8; ++k) value |= static_cast<std::uint8_t>(sample(k) << (k - 1));
        if (sample(9) == 1) out.push_back(value);  // else a framing error: the byte is lost
        // The receiver looks for the next start bit once the stop bit has been sampled.
        const long long stop_t = t0 + 19 * tr / 2;
        search_bit = stop_t / ts + 1;
        if (search_bit <= edge) search_bit = edge + 1;
    }
    return out;
}
