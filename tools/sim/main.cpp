// ostrana-sim: plays the controller side of the serial line on a pseudo-terminal or a device.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "flash_model.h"
#include "line.h"
#include "loader_table.h"
#include "ostrana_version.h"
#include "outputs.h"
#include "protocol.h"
#include "wrong_rate.h"

namespace {

using Clock = std::chrono::steady_clock;
// All times in this program count from here, on a steady clock, so a change of the wall clock
// cannot shift pacing, timeouts or transcript stamps.
const Clock::time_point started_at = Clock::now();

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_at).count();
}

int fail(const std::string& message, int code = 2) {
    std::fprintf(stderr, "ostrana-sim: %s\n", message.c_str());
    return code;
}

// The link is made under a temporary name and renamed over the old one, so a reader finds either
// the old target or the new one, with no moment without a link. Anything that is not a symlink is
// left alone and reported.
bool make_link(const std::string& link, const std::string& target, std::string& error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symlink";
        return false;
    }
    const std::string tmp = link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        error = "cannot make link " + link + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void remove_link(const std::string& link, const std::string& target) {
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (target == buf) unlink(link.c_str());  // leave a link someone else has since made
}

// A byte with its time: in in_ when it has fully arrived, in outq_ the earliest moment it may
// leave.
struct Pending {
    std::int64_t at_us;
    std::uint8_t byte;
};

class Server {
public:
    // The options, line and outputs are kept by reference and must outlive the server. A byte is
    // ten bits on the wire, so it takes 10000000 / baud microseconds: 260 at 38400. A baud of 0
    // gives a byte time of 0.
    Server(const SimOptions& o, ControllerRules rules, SimLine& line, SimOutputs& out, int sig_fd)
        : o_(o),
          line_(line),
          files_(out),
          sig_fd_(sig_fd),
          proto_(o.faults, flash_, std::move(rules)),
          in_pace_(o.baud ? 10000000 / o.baud : 0),
          out_pace_(o.baud ? 10000000 / o.baud : 0) {}

    // Serves until a signal or a planned death; returns the exit code.
    int run() {
        for (;;) {
            std::int64_t now = now_us();
            if (!handle_input(now)) return finish(0);

            // LLONG_MAX stands for nothing scheduled; the timeout then stays null and ppoll sleeps
            // until a descriptor wakes it.
            std::int64_t wake = LLONG_MAX;
            if (!in_.empty()) wake = std::min(wake, in_.front().at_us);
            // While the far end is full, output sets no timer: bytes already due would make the
            // wait zero and the loop spin. POLLOUT wakes it instead.
            if (!outq_.empty() && !write_blocked_) {
                wake = std::min(wake, out_pace_.next_free(outq_.front().at_us));
            }
            timespec ts{};
            timespec* timeout = nullptr;
            if (wake != LLONG_MAX) {
                // The clock is read again because handling input took time, and the wait is held
                // at zero or more because ppoll refuses a negative one. A wait of 2500300 us
                // becomes 2 s and 500300000 ns.
                std::int64_t wait = std::max<std::int64_t>(0, wake - now_us());
                ts.tv_sec = wait / 1000000;
                ts.tv_nsec = (wait % 1000000) * 1000;
                timeout = &ts;
            }
            pollfd fds[2] = {{line_.fd(), POLLIN, 0}, {sig_fd_, POLLIN, 0}};
            if (write_blocked_) fds[0].events |= POLLOUT;
            int r = ppoll(fds, 2, timeout, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "ostrana-sim: poll: %s\n", std::strerror(errno));
                return finish(1);
            }
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo si{};
                if (read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                    // SIGUSR1 writes the dumps and serving goes on; the other signals in the set
                    // end the run with code 0.
                    if (si.ssi_signo == SIGUSR1) {
                        write_dumps();
                    } else {
                        drain_line();
                        return finish(0);
                    }
                }
            }
            if (fds[0].revents & POLLOUT) write_blocked_ = false;
            // Hang-up and error go to read_line too, since its read tells the reason.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!read_line()) return finish(1);
            }
        }
    }

private:
    std::int64_t ms(std::int64_t us) const { return us / 1000; }

    // Takes what the host wrote just before the stop off the line, so the wire record is whole.
    void drain_line() {
        // Ends after 20 ms without input; the count of rounds keeps a host that goes on sending
        // from holding up the stop.
        for (int rounds = 0; rounds < 100; ++rounds) {
            pollfd p{line_.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) break;
            if (!read_line()) break;
        }
        handle_input(now_us());
    }

    bool read_line() {
        std::uint8_t buf[4096];
        std::size_t want = sizeof buf;
        if (o_.faults.die_after > 0) {
            // Bytes past the planned death are never taken off the line.
            long left = o_.faults.die_after - received_;
            if (left <= 0) return true;
            // With a death planned after 100 bytes and 90 received, at most 10 are read here.
            want = std::min<std::size_t>(want, static_cast<std::size_t>(left));
        }
        ssize_t n = read(line_.fd(), buf, want);
        // Nothing to read just now, or an interrupted read, is not a lost line.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) {
            std::fprintf(stderr, "ostrana-sim: line %s lost: %s\n", line_.path().c_str(),
                         n == 0 ? "end of file" : std::strerror(errno));
            return false;
        }
        std::int64_t now = now_us();
        received_ += n;
        // The wire record takes the bytes as read, before a rate mismatch garbles them for the
        // protocol.
        files_.host_bytes(ms(now), buf, static_cast<std::size_t>(n));
        for (std::uint8_t b : as_received(buf, static_cast<std::size_t>(n), host_rate(), o_.baud)) {
            in_.push_back({in_pace_.slot(now), b});
        }
        return true;
    }

    // Feeds the bytes that have fully arrived, each one's due reply sent before the next
    // is taken; false when the line is to die.
    bool handle_input(std::int64_t now) {
        // Also sends what came due while no input was waiting.
        flush_output(now);
        while (!in_.empty() && in_.front().at_us <= now) {
            Pending p = in_.front();
            in_.pop_front();
            // The protocol gets the byte's own arrival time, not the current one, so its silence
            // timeout and due times do not depend on how late this loop runs.
            SimStep step = proto_.feed(p.byte, ms(p.at_us));
            for (const auto& c : step.commands) files_.command(ms(now), c);
            if (step.die) return false;
            // A reply due at 5 ms to a byte that arrived at 5400 us, with 16 ms latency, leaves at
            // 21400 us. last_due_ keeps the times from running backwards, as outq_ is sent from
            // its front only; a reply delayed by a fault therefore holds back those after it.
            for (const auto& r : step.replies) {
                // The adapter's latency timer holds every answer back before the host sees it,
                // counted from the byte's arrival (due_ms is rounded down to the millisecond).
                std::int64_t due = std::max(std::max(r.due_ms * 1000, p.at_us) + o_.latency_ms * 1000, last_due_);
                last_due_ = due;
                for (std::uint8_t b : as_received(r.bytes.data(), r.bytes.size(), o_.baud, host_rate())) {
                    out_q_push(due, b);
                }
            }
            flush_output(now);
        }
        return true;
    }

    // The host's rate when it differs from the simulator's own and can be known, else the
    // simulator's own, so that only a real mismatch garbles the bytes.
    long host_rate() const {
        long host = o_.baud ? line_.host_baud() : 0;
        return host ? host : o_.baud;
    }

    void out_q_push(std::int64_t due, std::uint8_t b) { outq_.push_back({due, b}); }

    // A byte leaves once it is due and the pacer has a free slot. Only bytes that write accepted
    // go into the wire record.
    void flush_output(std::int64_t now) {
        std::vector<std::uint8_t> chunk;
        while (!outq_.empty() && outq_.front().at_us <= now && out_pace_.next_free(outq_.front().at_us) <= now) {
            out_pace_.slot(outq_.front().at_us);
            chunk.push_back(outq_.front().byte);
            outq_.pop_front();
        }
        if (chunk.empty()) return;
        ssize_t w = write(line_.fd(), chunk.data(), chunk.size());
        std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
        if (done > 0) files_.sim_bytes(ms(now_us()), chunk.data(), done);
        // The rest goes back last byte first, so push_front restores the order: with 2 of 5
        // accepted, bytes 4, 3 and 2 are put back in turn. A failed write counts as none accepted.
        if (done < chunk.size()) {
            // The far end's buffer is full: keep the rest, and wait until it drains.
            for (std::size_t i = chunk.size(); i-- > done;) outq_.push_front({now, chunk[i]});
            write_blocked_ = true;
        }
    }

    void write_dumps() {
        std::string error;
        if (!files_.dumps(flash_.dump(), flash_.erase_log(), error)) {
            std::fprintf(stderr, "ostrana-sim: %s\n", error.c_str());
        }
    }

    int finish(int code) {
        line_.close();
        write_dumps();
        return code;
    }

    const SimOptions& o_;
    SimLine& line_;
    SimOutputs& files_;
    int sig_fd_;
    // Declared before proto_, which is built with a reference to it.
    FlashModel flash_;
    SimProtocol proto_;
    LinePacer in_pace_;
    LinePacer out_pace_;
    std::deque<Pending> in_;
    std::deque<Pending> outq_;
    std::int64_t last_due_ = 0;
    // Bytes read off the line, held against die_after.
    long received_ = 0;
    bool write_blocked_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    SimOptions o;
    std::string error;
    if (!parse_args(std::vector<std::string>(argv + 1, argv + argc), o, error)) return fail(error);
    if (o.help) {
        std::fputs(sim_usage(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("ostrana-sim %s\n", OSTRANA_VERSION_TEXT);
        return 0;
    }

    ControllerRules rules;
    rules.any_loader = o.any_loader;
    for (const std::string& file : o.loaders) {
        std::uint64_t digest = 0;
        if (!loader_file_digest(file, digest, error)) return fail("--loader " + error);
        // Added to the sample loader's digest, which ControllerRules holds from the start.
        rules.loaders.insert(digest);
    }

    SimOutputs outputs;
    if (!outputs.open(o.transcript, o.wire_out, o.flash_out, o.erased_out, error)) return fail(error);

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&sigs, s);
    // Blocked signals wait to be read from sig_fd instead of ending the process by their default
    // action, which would skip the dumps and the link's removal.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    // A write to a closed far end then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    int sig_fd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sig_fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno), 1);

    SimLine line;
    if (o.device.empty()) {
        if (!line.open_pty(error)) return fail(error, 1);
    } else {
        // A device needs some rate, so 38400 is used when none was given; o.baud stays 0, which
        // leaves the pacing off.
        if (!line.open_device(o.device, o.baud ? o.baud : 38400, error)) return fail(error);
    }
    if (!o.link.empty() && !make_link(o.link, line.path(), error)) return fail(error);

    // Printed only once the line, the link and the signal handling are in place, so whoever waits
    // for it can connect or send a signal at once. The flush matters when stdout is a pipe, which
    // is buffered.
    std::printf("ready %s\n", line.path().c_str());
    std::fflush(stdout);

    Server server(o, std::move(rules), line, outputs, sig_fd);
    int code = server.run();
    if (!o.link.empty()) remove_link(o.link, line.path());
    return code;
}
