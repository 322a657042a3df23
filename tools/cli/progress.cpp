#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "erase_end.h"
#include "json.h"
#include "ostrana_vocabulary.h"
#include "report_protocol.h"
#include "terminal.h"
#include "words.h"

namespace cli {

// The bar redraws its line with escape sequences, so it needs a terminal that takes them; a pipe
// or file gets whole lines.
ProgressStyle default_style() {
    return stdout_is_terminal() && terminal_takes_sequences() ? ProgressStyle::bar : ProgressStyle::lines;
}

namespace {

// A total of 0 makes progress_line leave out the byte count, as happens in the phases other than 1
// and 4.
std::uint32_t phase_total(int state, ByteTotals totals) {
    int phase = phase_of(state);
    return phase == 1 ? totals.loader : phase == 4 ? totals.firmware : 0;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// The one line in words that ends every update, whichever display showed it.
void print_final_line(const std::string& prefix, const FinalReport& r) {
    std::fprintf(stdout, "%s%s (%s)\n", prefix.c_str(), outcome_message(r).c_str(), seconds_text(r.seconds).c_str());
    std::fflush(stdout);
}

// The bar's line, its bar as wide as the terminal leaves room for.
std::string bar_line(const std::string& prefix, int state, int percent, double seconds, ByteTotals totals) {
    int columns = terminal_columns();
    std::string bare = prefix + progress_line(state, percent, seconds, totals, 0);
    // One column stays free at the edge and 3 go to the space and brackets. With 50 characters of
    // text, 80 columns give room 26 and a bar of 24, 60 columns give a bar of 6, and 58 leave 4,
    // too few, so the line has no bar.
    int room = columns - 1 - static_cast<int>(bare.size()) - 3;
    int width = room < 24 ? room : 24;
    if (width < 5) return fit_to_width(bare, columns);
    return fit_to_width(prefix + progress_line(state, percent, seconds, totals, width), columns);
}

// While open_line_ is true the cursor stands at the end of a drawn bar without a newline, and
// state_ is the state it shows. Whatever prints next must first end that line or redraw it.
class BarProgress : public ProgressSink {
public:
    BarProgress(ByteTotals t, std::string prefix) : totals_(t), prefix_(std::move(prefix)) {}
    void update(int state, int percent, double seconds) override {
        if (state != state_ && open_line_) {
            std::fputs("\n", stdout);
            open_line_ = false;
        }
        state_ = state;
        if (phase_of(state) == 0 || state < 0) return;
        std::string line = bar_line(prefix_, state, percent, seconds, totals_);
        std::fprintf(stdout, "\r\033[K%s", line.c_str());
        std::fflush(stdout);
        open_line_ = true;
    }
    void note(const std::string& text) override {
        if (open_line_) std::fputs("\n", stdout);
        open_line_ = false;
        std::fprintf(stdout, "%s%s\n", prefix_.c_str(), text.c_str());
        std::fflush(stdout);
    }
    void finish(const FinalReport& r) override {
        if (open_line_ && r.state == 5) {
            // the last chunks go faster than the poll: show the finished bar
            std::string line = bar_line(prefix_, state_, 100, r.seconds, totals_);
            std::fprintf(stdout, "\r\033[K%s", line.c_str());
        }
        if (open_line_) std::fputs("\n", stdout);
        open_line_ = false;
        print_final_line(prefix_, r);
    }

private:
    ByteTotals totals_;
    std::string prefix_;
    int state_ = 0;
    bool open_line_ = false;
};

// Prints when the state changes and when the percentage reaches a higher ten: 0 to 9 give one
// line, and after 12 a jump to 47 prints one line, not three.
class LineProgress : public ProgressSink {
public:
    LineProgress(ByteTotals t, std::string prefix) : totals_(t), prefix_(std::move(prefix)) {}
    void update(int state, int percent, double seconds) override {
        if (phase_of(state) == 0 || state < 0) {
            // Remembering the idle state makes the next phase count as new, even if it is the same
            // one as before.
            state_ = state;
            return;
        }
        int step = percent / 10;
        if (state == state_ && step <= step_) return;
        if (state != state_) step = 0;  // a new phase starts with its own line
        state_ = state;
        step_ = step;
        std::fprintf(stdout, "%s%s\n", prefix_.c_str(), progress_line(state, percent, seconds, totals_, 0).c_str());
        std::fflush(stdout);
    }
    void note(const std::string& text) override {
        std::fprintf(stdout, "%s%s\n", prefix_.c_str(), text.c_str());
        std::fflush(stdout);
    }
    void finish(const FinalReport& r) override { print_final_line(prefix_, r); }

private:
    ByteTotals totals_;
    std::string prefix_;
    int state_ = 0;
    int step_ = -1;
};

class QuietProgress : public ProgressSink {
public:
    void update(int, int, double) override {}
    void note(const std::string&) override {}
    void finish(const FinalReport& r) override { print_final_line("", r); }
};

class JsonProgress : public ProgressSink {
public:
    explicit JsonProgress(std::string port) : port_(std::move(port)) {}
    void update(int state, int percent, double seconds) override {
        // Repeated polls with nothing new are dropped, so a change in seconds alone prints no
        // event; percent_ starts at -1 so that a first 0 in state 0 is still printed.
        if (state == state_ && percent == percent_) return;
        state_ = state;
        percent_ = percent;
        print_json(JsonObject()
                       .add("event", "progress")
                       .add("port", port_)
                       .add("state", state)
                       .add("state_word", state_token(state))
                       .add("progress", percent)
                       .add("seconds", seconds));
    }
    void note(const std::string& text) override {
        print_json(JsonObject().add("event", "note").add("port", port_).add("text", text));
    }
    void finish(const FinalReport&) override {}

private:
    std::string port_;
    int state_ = 0;
    int percent_ = -1;
};

class ReportProgress : public ProgressSink {
public:
    void update(int state, int percent, double seconds) override {
        if (state == state_ && percent == percent_) return;
        state_ = state;
        percent_ = percent;
        emit(report_progress_line(state, percent, seconds));
    }
    void note(const std::string& text) override { emit(text); }
    void finish(const FinalReport& r) override {
        if (!r.stall_reason.empty()) emit("@stall " + r.stall_reason);
        std::string advice = advice_for_outcome(r.state, r.result, r.progress, r.stall_reason);
        if (!advice.empty()) emit("@advice " + advice);
        emit(report_final_line(r));
    }

private:
    static void emit(const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }
    int state_ = 0;
    int percent_ = -1;
};

}  // namespace

std::unique_ptr<ProgressSink> make_progress(ProgressStyle style, ByteTotals totals, const std::string& prefix,
                                            const std::string& port) {
    switch (style) {
    case ProgressStyle::bar: return std::make_unique<BarProgress>(totals, prefix);
    case ProgressStyle::lines: return std::make_unique<LineProgress>(totals, prefix);
    case ProgressStyle::quiet: return std::make_unique<QuietProgress>();
    case ProgressStyle::json: return std::make_unique<JsonProgress>(port);
    default: return std::make_unique<ReportProgress>();
    }
}

std::string progress_line(int state, int percent, double seconds, ByteTotals totals, int bar_width) {
    // Without the clamp a percentage above 100 would make the count of dashes negative, which as a
    // size_t is huge.
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::ostringstream s;
    char head[48];
    std::snprintf(head, sizeof head, "phase %d/%d %-8s", phase_of(state), vocabulary::phase_count, phase_name(state));
    s << head;
    if (bar_width > 0) {
        // Integer division rounds down: 37 percent of 24 is 8.88, which gives 8 marks and 16
        // dashes, so only 100 percent fills the bar.
        int filled = percent * bar_width / 100;
        s << " [" << std::string(static_cast<size_t>(filled), '#')
          << std::string(static_cast<size_t>(bar_width - filled), '-') << "]";
    }
    char pct[8];
    std::snprintf(pct, sizeof pct, " %3d%%", percent);
    s << pct;
    std::uint32_t total = phase_total(state, totals);
    // The product is taken in 64 bits, since total * 100 would pass 32 bits from about 43 million
    // bytes.
    if (total > 0) {
        // the library gives only a truncated percentage: the byte figure is as close as that
        std::uint32_t done = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total) * percent / 100);
        s << "  " << done << "/" << total << " bytes";
    }
    s << "  " << seconds_text(seconds);
    return s.str();
}

}  // namespace cli
