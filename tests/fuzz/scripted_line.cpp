// An in-memory far end: writes are logged and answered at once, reads take what the answers
// left and never wait, pauses take no time.
#include "scripted_line.h"

#include <cstdint>
#include <deque>
#include <string>

namespace {
// One state for the whole program: line() and clock() hand out a null context, so every Line and
// Clock made here works on these same variables.
scripted::Mode mode = scripted::Mode::rom;
std::vector<unsigned char> log;
std::deque<unsigned char> replies;
std::string pending;  // the loader's command being gathered
// Milliseconds, moved on by pause_ms alone; reset leaves it as it is, so time does not run
// backwards between runs.
std::int64_t now = 0;

void reply(const std::string& text) { replies.insert(replies.end(), text.begin(), text.end()); }

void far_end_takes(unsigned char b) {
    log.push_back(b);
    if (mode == scripted::Mode::rom) {
        replies.push_back(b);
        return;
    }
    pending += static_cast<char>(b);
    // An SD frame ends by its length, not at a CR, because a data byte may itself be 0x0D. The
    // total is n + 6: S, D, n, the data, two CRC bytes and CR, so n = 4 makes 10 bytes.
    if (pending.size() >= 2 && pending[0] == 'S' && pending[1] == 'D') {
        // Without the cast, n = 128 would be -128 where char is signed, and the sum would wrap to
        // a huge length that no frame reaches.
        if (pending.size() < 3 || pending.size() < static_cast<unsigned char>(pending[2]) + 6u) return;
    } else if (b != '\r') {
        return;
    }
    // The CRC is not looked at, and a command with another head is dropped without an answer.
    std::string head = pending.substr(0, 2);
    if (head == "CS") reply("C:0105\r\n>");
    else if (head == "SA")
        reply(pending);
    else if (head == "SD" || head == "WD" || head == "EF")
        reply("OK\r\n>");
    pending.clear();
}

serial::WriteOutcome write(void*, const unsigned char* bytes, int n) {
    for (int i = 0; i < n; ++i) far_end_takes(bytes[i]);
    return serial::WriteOutcome::written;
}

int read(void*, unsigned char* bytes, int n) {
    int got = 0;
    while (got < n && !replies.empty()) {
        bytes[got++] = replies.front();
        replies.pop_front();
    }
    return got;
}

void purge(void*) { replies.clear(); }
bool is_open(void*) { return true; }
std::int64_t now_ms(void*) { return now; }
// Moving the clock here lets a wait measured with now_ms run out without real time passing.
void pause_ms(void*, int ms) { now += ms; }
}  // namespace

namespace scripted {
void reset(Mode m) {
    mode = m;
    log.clear();
    replies.clear();
    pending.clear();
}
const std::vector<unsigned char>& written() { return log; }
serial::Line line() { return serial::Line{nullptr, write, read, purge, is_open}; }
platform::Clock clock() { return platform::Clock{nullptr, now_ms, pause_ms}; }
}  // namespace scripted
