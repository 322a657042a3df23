// Several ports at once: one child "ostrana flash --report" per port; their machine lines
// become a progress line per port and a summary table (or JSON objects).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "child_process.h"
#include "commands.h"
#include "erase_end.h"
#include "flash_report.h"
#include "interrupt.h"
#include "progress.h"
#include "report_protocol.h"
#include "terminal.h"
#include "words.h"

namespace cli {

namespace {

// What the parent knows of one child, filled line by line from its output. An exit_code of -1
// means not yet known, and final_seen is needed because a final state and result of 0 look the
// same as none received.
struct Child {
    PortSpec port;
    ChildProcess process;
    bool open = false;    // its output is still coming
    std::string pending;  // a line not yet ended
    int state = 0;
    int percent = 0;
    double seconds = 0;
    bool final_seen = false;
    FinalReport final;  // from its "@stall" and "@final" lines
    std::string advice;
    std::string last_message;
    int exit_code = -1;
    std::unique_ptr<ProgressSink> display;  // plain lines or JSON of this port
};

void take_line(Child& c, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows text output
    ReportLine r = parse_report_line(line);
    switch (r.kind) {
    case ReportLine::Kind::progress:
        c.state = r.state;
        c.percent = r.value;
        c.seconds = r.seconds;
        if (c.display) c.display->update(r.state, r.value, r.seconds);
        break;
    case ReportLine::Kind::final_line: {
        c.final_seen = true;
        c.final.state = r.state;
        c.final.result = r.value;
        c.final.seconds = c.seconds = r.seconds;
        c.final.progress = r.progress;
        c.final.erase_step_seen = r.erase_step;
        c.final.early_end_passes = erase_early_end_passes();  // the child's, as this process set it
        if (c.display) c.display->finish(c.final);
        break;
    }
    case ReportLine::Kind::stall: c.final.stall_reason = r.text; break;
    case ReportLine::Kind::advice: c.advice = r.text; break;
    case ReportLine::Kind::message:
        c.last_message = r.text;
        if (c.display) c.display->note(r.text);
        break;
    default: break;
    }
}

std::string status_of(const Child& c) {
    if (c.final_seen) return outcome_message(c.final);
    if (c.exit_code >= 0)
        return c.last_message.empty() ? "ended (exit " + std::to_string(c.exit_code) + ")" : c.last_message;
    if (phase_of(c.state) != 0) return progress_line(c.state, c.percent, c.seconds, ByteTotals{}, 20);
    return c.last_message.empty() ? "starting" : c.last_message;
}

// The size test comes first because width - s.size() is unsigned and would wrap to a huge count
// for a longer text, which is returned uncut instead.
std::string padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

FlashResult result_of(const Child& c, const FlashOptions& o) {
    FlashResult r;
    r.port = c.port.label;
    r.outcome = c.final;  // state and result stay 0 without a final line
    r.outcome.seconds = c.seconds;
    r.outcome.early_end_passes = erase_early_end_passes();
    r.loader = o.loader;
    r.firmware = o.firmware;
    r.loader_digest = o.loader_digest;
    r.firmware_digest = o.firmware_digest;
    r.exit_code = c.exit_code;
    r.message = status_of(c);
    r.advice = c.advice;
    return r;
}

// The child's command line: "ostrana flash --report" for its port with the user's options.
std::vector<std::string> child_command(const std::string& self, const PortSpec& port, const FlashOptions& options) {
    std::vector<std::string> args = {self, "flash", "--report", "--port", port.label};
    if (!options.baud.empty()) args.insert(args.end(), {"--baud", options.baud});
    if (!options.library.empty()) args.insert(args.end(), {"--library", options.library});
    if (options.allow_empty) args.push_back("--allow-empty");
    if (options.no_sectors_g_j) args.push_back("--no-sectors-g-j");
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", options.answer_timeout);
    args.insert(args.end(), {"--answer-timeout", timeout, "--", options.loader, options.firmware});
    return args;
}

// A child per port, each with its display (JSON, or plain lines when there is no bar); a child
// that cannot start is ended at once, with the reason as its message.
void start_children(std::vector<Child>& children, const std::vector<PortSpec>& ports, const std::string& self,
                    const FlashOptions& options, bool bar) {
    for (size_t i = 0; i < ports.size(); ++i) {
        Child& c = children[i];
        c.port = ports[i];
        if (options.json) c.display = make_progress(ProgressStyle::json, ByteTotals{}, "", ports[i].label);
        else if (!bar && !options.quiet)
            c.display = make_progress(ProgressStyle::lines, ByteTotals{}, ports[i].label + ": ");
        std::string why;
        if (c.process.start(child_command(self, c.port, options), why)) {
            c.open = true;
        } else {
            c.exit_code = exit_library;
            c.last_message = why;
        }
    }
}

// Takes the whole lines the child has written so far; true when it wrote anything. At the end of
// its output a line it did not end is taken too, and the child is no longer open.
bool take_output(Child& c) {
    bool any_read = false;
    char buf[512];
    int got;
    while ((got = c.process.read_some(buf, sizeof buf)) > 0) {
        any_read = true;
        c.pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = c.pending.find('\n')) != std::string::npos) {
            take_line(c, c.pending.substr(0, nl));
            c.pending.erase(0, nl + 1);
        }
    }
    if (got < 0) {
        if (!c.pending.empty()) take_line(c, c.pending);
        c.pending.clear();
        c.open = false;
    }
    return any_read;
}

// The bar: a line per port, drawn over the lines drawn before.
class PortLines {
public:
    PortLines(const std::vector<Child>& children, size_t label_width) : children_(children), width_(label_width) {}
    void draw() {
        if (drawn_) std::printf("\033[%zuA", children_.size());
        int columns = terminal_columns();
        for (const auto& c : children_) {
            std::string line = padded(c.port.label, width_) + "  " + status_of(c);
            std::printf("\r\033[K%s\n", fit_to_width(line, columns).c_str());
        }
        std::fflush(stdout);
        drawn_ = true;
    }

private:
    const std::vector<Child>& children_;
    size_t width_;
    bool drawn_ = false;
};

// Reads the children until all have closed their output, then waits for their ends. A Ctrl-C is
// passed on once; draw() runs after each round.
void follow_children(std::vector<Child>& children, const std::function<void()>& draw) {
    bool forwarded = false;
    for (;;) {
        if (interrupted() && !forwarded) {
            // a Ctrl-C on the terminal reaches the children too; a signal sent to us alone does not
            for (auto& c : children) c.process.interrupt();
            forwarded = true;
        }
        bool any_open = false, any_read = false;
        for (auto& c : children) {
            if (!c.open) continue;
            if (take_output(c)) any_read = true;
            if (c.open) any_open = true;
        }
        if (!any_open) break;
        draw();
        if (!any_read) sleep_ms(50);
    }
    for (auto& c : children)
        if (c.process.started()) c.exit_code = c.process.wait();
}

// 0 when every port succeeded, else the code of the first port, in the order given, that did not
int first_failure(const std::vector<Child>& children) {
    for (const auto& c : children)
        if (c.exit_code != exit_ok) return c.exit_code;
    return exit_ok;
}

// An object per port, then the summary with the list of them.
void print_json_results(const std::vector<Child>& children, const FlashOptions& options, int code) {
    std::string list = "[";
    for (const auto& c : children) {
        print_json(flash_result_json(result_of(c, options)));
        list += (list.size() > 1 ? "," : "") + flash_result_json(result_of(c, options), false).text();
    }
    print_json(JsonObject().add("event", "summary").add_raw("ports", list + "]").add("exit_code", code));
}

// The table of ports, exit codes, times and outcomes; then each port's advice on stderr.
void print_summary(const std::vector<Child>& children, size_t label_width) {
    std::printf("\n%s  %-5s %-9s %s\n", padded("port", label_width).c_str(), "exit", "time", "outcome");
    for (const auto& c : children) {
        char time_text[32];
        std::snprintf(time_text, sizeof time_text, "%.1f s", c.seconds);
        std::printf("%s  %-5d %-9s %s\n", padded(c.port.label, label_width).c_str(), c.exit_code,
                    c.final_seen ? time_text : "-", status_of(c).c_str());
    }
    for (const auto& c : children)
        if (!c.advice.empty())
            std::fprintf(stderr, "ostrana flash: %s: what to do: %s\n", c.port.label.c_str(), c.advice.c_str());
    std::fflush(stdout);
}

}  // namespace

int flash_several(const std::vector<PortSpec>& ports, const FlashOptions& options) {
    install_interrupt_handler();
    std::string self = program_path();
    if (self.empty()) return fail("flash", "cannot find this program's own path", exit_library);
    const bool bar = !options.json && !options.quiet && stdout_is_terminal() && terminal_takes_sequences();
    size_t label_width = 4;
    for (const auto& p : ports) label_width = std::max(label_width, p.label.size());

    std::vector<Child> children(ports.size());
    start_children(children, ports, self, options, bar);
    PortLines lines(children, label_width);
    auto draw = [&] {
        if (bar) lines.draw();
    };
    follow_children(children, draw);
    draw();

    const int code = first_failure(children);
    if (options.json) print_json_results(children, options, code);
    else
        print_summary(children, label_width);
    return code;
}

}  // namespace cli
