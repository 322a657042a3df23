// What the benchmark's parts share: clocks, far-end processes, the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "com_links.h"

namespace bench {

double now_s();          // steady clock, seconds
double thread_cpu_s();   // CPU time of the calling thread
double process_cpu_s();  // user + system time of the whole process
long max_rss_kib();      // peak resident size of the process so far
void sleep_s(double s);

// A far end on a pseudo-terminal: a program that prints "ready <slave path>" once it serves.
class FarEnd {
public:
    FarEnd() = default;
    ~FarEnd() { stop(); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // Starts argv and waits (up to 10 s) for its ready line; false with a message on failure.
    bool start(const std::vector<std::string>& argv, std::string& error);
    // SIGTERM to the process this object started, then waits for it (SIGKILL after 5 s).
    // Returns its exit status as waitpid gives it, or -1 when none was running.
    int stop();
    const std::string& slave() const { return slave_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string slave_;
};

struct Row {
    std::string figure;
    std::string measured;
    std::string baseline;
    double ratio = 0;  // measured / baseline; < 0: none
    std::string goal;  // e.g. "<= 1.10"
    int verdict = 0;   // 1 pass, 0 fail, -1 information only
    std::string note;  // one line under the table
};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The table, as Markdown (it reads as plain text on a terminal too).
std::string render(const std::vector<Row>& rows);

// Stops the bench: a message on stderr and exit status 1.
[[noreturn]] void die(const std::string& message);

}  // namespace bench
