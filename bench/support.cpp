/*
 * Clocks, child process control and table output for the benchmark. A far end is forked with its
 * stdout on a pipe, and its first line must arrive there before the caller gets the slave path;
 * stopping it reaps the process and clears the object for another start. The deadlines in both run
 * on the same monotonic clock that the measurements can use. Finished rows are turned into one
 * Markdown text, with their notes gathered below the table.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

namespace {
double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }
}  // namespace

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds(t);
}

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds(t);
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void sleep_s(double s) {
    if (s <= 0) return;
    // Whole seconds and the remaining nanoseconds: 1.5 gives 1 and 500000000.
    timespec t{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    // nanosleep leaves the unslept time in t, so a signal does not shorten the total.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void die(const std::string& message) {
    std::fprintf(stderr, "ostrana-bench: %s\n", message.c_str());
    std::exit(1);
}

std::string fmt(const char* format, ...) {
    // The result holds at most 511 characters; longer text is cut.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

bool FarEnd::start(const std::vector<std::string>& argv, std::string& error) {
    stop();
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy dup2 makes
    // on stdout stays open. Once the parent has closed its write end too, the far end's exit shows
    // up as end of file.
    if (pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        execv(args[0], args.data());
        std::fprintf(stderr, "ostrana-bench: cannot run %s: %s\n", args[0], std::strerror(errno));
        // _exit leaves the stdio buffers copied from the parent unflushed, so its pending output
        // is not printed twice.
        _exit(127);
    }
    ::close(p[1]);
    pid_ = pid;
    out_ = p[0];
    // The ready line, within 10 s.
    std::string line;
    double deadline = now_s() + 10;
    // The line may come in pieces, so each poll gets only what is left of the 10 s.
    while (line.find('\n') == std::string::npos) {
        pollfd fd{out_, POLLIN, 0};
        int left = static_cast<int>((deadline - now_s()) * 1000);
        if (left <= 0 || poll(&fd, 1, left) <= 0) {
            error = argv[0] + ": no ready line within 10 s";
            stop();
            return false;
        }
        char c[256];
        ssize_t n = read(out_, c, sizeof c);
        if (n <= 0) {
            error = argv[0] + ": ended before its ready line";
            stop();
            return false;
        }
        line.append(c, static_cast<std::size_t>(n));
    }
    line.erase(line.find('\n'));
    if (line.compare(0, 6, "ready ") != 0) {
        error = argv[0] + ": unexpected first line: " + line;
        stop();
        return false;
    }
    // "ready /dev/pts/5" leaves "/dev/pts/5".
    slave_ = line.substr(6);
    return true;
}

int FarEnd::stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    double deadline = now_s() + 5;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && now_s() < deadline) sleep_s(0.005);
    // Still 0 means the 5 s ran out; SIGKILL cannot be caught, so the blocking wait ends.
    if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // A reaped pid may be reused, so a later stop or the destructor must not signal it.
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    slave_.clear();
    return status;
}

std::string render(const std::vector<Row>& rows) {
    std::string out =
        "| figure | measured | baseline | ratio | goal | result |\n"
        "|---|---|---|---|---|---|\n";
    std::vector<std::string> notes;
    for (const Row& r : rows) {
        // Small ratios keep two significant digits: 0.00123 prints as 0.0012, where three decimals
        // would give 0.001.
        std::string ratio = r.ratio < 0 ? "-" : r.ratio < 0.01 ? fmt("%.2g", r.ratio) : fmt("%.3f", r.ratio);
        const char* verdict = r.verdict == 1 ? "pass" : r.verdict == 0 ? "FAIL" : "info";
        out += "| " + r.figure + " | " + r.measured + " | " + r.baseline + " | " + ratio + " | " + r.goal + " | " +
               verdict + " |\n";
        if (!r.note.empty()) notes.push_back(r.figure + ": " + r.note);
    }
    if (!notes.empty()) {
        out += "\n";
        for (const auto& n : notes) out += "- " + n + "\n";
    }
    return out;
}

}  // namespace bench
