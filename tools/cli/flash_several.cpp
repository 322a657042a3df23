// Several ports at once: one child "ostrana flash --report" per port; their machine lines
// become a progress line per port and a summary table.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "progress.h"
#include "words.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cli {

#if defined(_WIN32)

int flash_several(const std::vector<PortSpec>&, const std::string&, const std::string&, const std::string&,
                  const std::string&) {
    return fail("flash", "flashing several ports at once is not supported on Windows yet; run one "
                         "'ostrana flash' per port",
                exit_usage);
}

#else

namespace {

struct Child {
    PortSpec port;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;  // a line not yet ended
    int state = 0;
    int percent = 0;
    double seconds = 0;
    bool final_seen = false;
    int final_state = 0;
    int final_result = 0;
    std::string last_message;
    int exit_code = -1;
    std::unique_ptr<ProgressSink> lines;  // plain-line display of this port
};

bool spawn(Child& c, const std::string& self, const std::string& baud, const std::string& library,
           const std::string& loader, const std::string& firmware) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> args = {self, "flash", "--report", "--port", c.port.label};
    if (!baud.empty()) args.insert(args.end(), {"--baud", baud});
    if (!library.empty()) args.insert(args.end(), {"--library", library});
    args.insert(args.end(), {"--", loader, firmware});
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s\n", self.c_str());
        _exit(exit_library);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    c.pid = pid;
    c.fd = fds[0];
    return true;
}

void take_line(Child& c, const std::string& line) {
    ReportLine r = parse_report_line(line);
    switch (r.kind) {
        case ReportLine::progress:
            c.state = r.state;
            c.percent = r.value;
            c.seconds = r.seconds;
            if (c.lines) c.lines->update(r.state, r.value, r.seconds);
            break;
        case ReportLine::final_line:
            c.final_seen = true;
            c.final_state = r.state;
            c.final_result = r.value;
            c.seconds = r.seconds;
            if (c.lines) c.lines->finish(r.state, r.value, r.seconds);
            break;
        case ReportLine::message:
            c.last_message = r.text;
            if (c.lines) c.lines->note(r.text);
            break;
        default: break;
    }
}

std::string status_of(const Child& c) {
    if (c.final_seen) return final_message(c.final_state, c.final_result);
    if (c.exit_code >= 0) return c.last_message.empty() ? "ended (exit " + std::to_string(c.exit_code) + ")" : c.last_message;
    if (phase_of(c.state) != 0) return progress_line(c.state, c.percent, c.seconds, ByteTotals{}, 20);
    return c.last_message.empty() ? "starting" : c.last_message;
}

std::string padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

int flash_several(const std::vector<PortSpec>& ports, const std::string& baud, const std::string& library,
                  const std::string& loader, const std::string& firmware) {
    install_interrupt_handler();
    std::string self = program_path();
    if (self.empty()) return fail("flash", "cannot find this program's own path", exit_library);
    bool bar = stdout_is_terminal();
    size_t label_width = 4;
    for (const auto& p : ports) label_width = std::max(label_width, p.label.size());

    std::vector<Child> children(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        children[i].port = ports[i];
        if (!bar) children[i].lines = make_progress(ProgressStyle::lines, ByteTotals{}, ports[i].label + ": ");
        if (!spawn(children[i], self, baud, library, loader, firmware)) {
            children[i].exit_code = exit_library;
            children[i].last_message = "cannot start a process for this port";
        }
    }

    bool forwarded = false;
    bool drawn = false;
    auto draw = [&]() {
        if (!bar) return;
        if (drawn) std::printf("\033[%zuA", children.size());
        for (const auto& c : children)
            std::printf("\r\033[K%s  %s\n", padded(c.port.label, label_width).c_str(), status_of(c).c_str());
        std::fflush(stdout);
        drawn = true;
    };

    for (;;) {
        if (interrupted() && !forwarded) {
            // a Ctrl-C on the terminal reaches the children too; a signal sent to us alone does not
            for (auto& c : children)
                if (c.pid > 0 && c.exit_code < 0) kill(c.pid, SIGINT);
            forwarded = true;
        }
        std::vector<pollfd> pfds;
        std::vector<Child*> owners;
        for (auto& c : children) {
            if (c.fd >= 0) {
                pfds.push_back({c.fd, POLLIN, 0});
                owners.push_back(&c);
            }
        }
        if (pfds.empty()) break;
        int n = poll(pfds.data(), pfds.size(), 100);
        if (n > 0) {
            for (size_t i = 0; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Child& c = *owners[i];
                char buf[512];
                ssize_t got = read(c.fd, buf, sizeof buf);
                if (got <= 0) {
                    if (!c.pending.empty()) take_line(c, c.pending);
                    c.pending.clear();
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.pending.append(buf, static_cast<size_t>(got));
                size_t nl;
                while ((nl = c.pending.find('\n')) != std::string::npos) {
                    take_line(c, c.pending.substr(0, nl));
                    c.pending.erase(0, nl + 1);
                }
            }
        }
        draw();
    }
    for (auto& c : children) {
        if (c.pid <= 0) continue;
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : exit_library;
    }
    draw();

    std::printf("\n%s  %-5s %-9s %s\n", padded("port", label_width).c_str(), "exit", "time", "outcome");
    int code = exit_ok;
    for (const auto& c : children) {
        char time_text[32];
        std::snprintf(time_text, sizeof time_text, "%.1f s", c.seconds);
        std::printf("%s  %-5d %-9s %s\n", padded(c.port.label, label_width).c_str(), c.exit_code,
                    c.final_seen ? time_text : "-", status_of(c).c_str());
        if (code == exit_ok && c.exit_code != exit_ok) code = c.exit_code;
    }
    std::fflush(stdout);
    return code;
}

#endif

}  // namespace cli
