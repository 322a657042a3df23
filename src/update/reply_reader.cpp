#include "update/reply_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "serial/line_settings.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace update {

ReplyWait reply_wait_from_environment() {
    char text[8] = {};
#if defined(_WIN32)
    // The process's environment, also as a host in another runtime set it.
    DWORD n = GetEnvironmentVariableA("OSTRANA_REPLY_WAIT", text, sizeof text);
    if (n == 0 || n >= sizeof text) return ReplyWait::full;
#else
    const char* value = std::getenv("OSTRANA_REPLY_WAIT");
    if (!value || std::strlen(value) >= sizeof text) return ReplyWait::full;
    std::strcpy(text, value);
#endif
    return std::strcmp(text, "end") == 0 ? ReplyWait::end : ReplyWait::full;
}

void ReplyReader::begin_update(ReplyWait wait) {
    wait_ = wait;
    std::fill(std::begin(extra_), std::end(extra_), -1);
}

int ReplyReader::read(const Line& line, const Clock& clock, ReplyKind kind, unsigned char* bytes, int count,
                      const JudgedLength& judged) {
    int extra = extra_[static_cast<int>(kind)];
    if (wait_ == ReplyWait::full || extra < 0 || !line.available) return line.read_some(bytes, count);
    return read_to_end(line, clock, bytes, count, judged, extra);
}

void ReplyReader::went_on(ReplyKind kind, int got, int judged) {
    int& extra = extra_[static_cast<int>(kind)];
    if (extra < 0 && got > 0) extra = std::max(0, got - judged);
}

int ReplyReader::read_to_end(const Line& line, const Clock& clock, unsigned char* bytes, int count,
                             const JudgedLength& judged, int extra) const {
    const std::int64_t deadline = clock.now() + read_timeout_ms(count);
    int got = 0;
    auto wanted = [&] { return std::min(count, judged(bytes, got) + extra); };
    // The bytes the judgement and the loader's shape of the reply need: a blocking read while
    // its own time-out ends within the reply's, else the line is looked at each millisecond.
    while (got < wanted()) {
        if (!line.is_open() || line.gone()) return got;  // a gone device's reads return at once
        std::int64_t left = deadline - clock.now();
        if (left <= 0) return got;
        int want = wanted() - got;
        if (left >= read_timeout_ms(want)) {
            got += line.read_some(bytes + got, want);
        } else if (int waiting = line.waiting_bytes(); waiting > 0) {
            got += line.read_some(bytes + got, std::min(waiting, count - got));
        } else {
            clock.pause(1);
        }
    }
    // Then the quiet gap: what comes within it is part of the reply.
    std::int64_t last_byte = clock.now();
    while (got < count && line.is_open() && !line.gone()) {
        std::int64_t now = clock.now();
        if (now >= deadline) break;
        if (int waiting = line.waiting_bytes(); waiting > 0) {
            got += line.read_some(bytes + got, std::min(waiting, count - got));
            last_byte = clock.now();
            continue;
        }
        if (now - last_byte >= quiet_gap_ms) break;
        clock.pause(1);
    }
    return got;
}

void ReplyReader::drop_late_bytes(const Line& line) const {
    if (wait_ != ReplyWait::end || !line.available) return;
    unsigned char scrap[64];
    for (int waiting = line.waiting_bytes(); waiting > 0; waiting = line.waiting_bytes()) {
        if (line.read_some(scrap, std::min(waiting, static_cast<int>(sizeof scrap))) == 0) break;
    }
}

}  // namespace update
