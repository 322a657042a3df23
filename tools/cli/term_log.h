// The log of a term session: a line per run of bytes each way, stamped when its first byte
// went out or came in. The reader and the writer share it; a run of arrivals ends when the
// line pauses, at 16 bytes, or when something is sent, so no entry holds bytes from before
// and after a send and the file reads in the order things happened.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace cli {

class Lock;

class TermLog {
public:
    // Writes to file (nullptr: records nothing); now() gives the seconds of the session.
    TermLog(std::FILE* file, std::function<double()> now);
    ~TermLog();
    TermLog(const TermLog&) = delete;
    TermLog& operator=(const TermLog&) = delete;

    // One byte came in; it is stamped now.
    void arrived(unsigned char byte);
    // A read ended with nothing: the run so far is written.
    void quiet();
    // Stamps a send now, ends the run of arrivals before it, calls send(data, n) (the count
    // that went out) and records what went out. Arrivals wait meanwhile, so none is stamped
    // before the send it follows.
    int send(const unsigned char* data, int n, const std::function<int(const unsigned char*, int)>& send);

    // A pause between two bytes longer than this ends a run.
    static constexpr double run_gap_seconds = 0.02;

private:
    void write_run();  // with lock_ held
    void write_entry(char direction, const unsigned char* data, std::size_t n, double at);

    std::FILE* file_;
    std::function<double()> now_;
    std::unique_ptr<Lock> lock_;  // the system's (console.h)
    std::vector<unsigned char> run_;
    double run_at_ = 0;   // its first byte's arrival
    double last_at_ = 0;  // its last byte's
};

}  // namespace cli
