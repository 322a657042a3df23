#include "progress.h"

#include <cstdio>
#include <sstream>

#include "words.h"

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cli {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

ProgressStyle default_style() { return stdout_is_terminal() ? ProgressStyle::bar : ProgressStyle::lines; }

namespace {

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
void print_final_line(const std::string& prefix, int state, int result, double seconds) {
    std::fprintf(stdout, "%s%s (%s)\n", prefix.c_str(), final_message(state, result).c_str(),
                 seconds_text(seconds).c_str());
    std::fflush(stdout);
}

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
        std::string line = prefix_ + progress_line(state, percent, seconds, totals_, 24);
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
    void finish(int state, int result, double seconds) override {
        if (open_line_ && state == 5) {
            // the last chunks go faster than the poll: show the finished bar
            std::string line = prefix_ + progress_line(state_, 100, seconds, totals_, 24);
            std::fprintf(stdout, "\r\033[K%s", line.c_str());
        }
        if (open_line_) std::fputs("\n", stdout);
        open_line_ = false;
        print_final_line(prefix_, state, result, seconds);
    }

private:
    ByteTotals totals_;
    std::string prefix_;
    int state_ = 0;
    bool open_line_ = false;
};

class LineProgress : public ProgressSink {
public:
    LineProgress(ByteTotals t, std::string prefix) : totals_(t), prefix_(std::move(prefix)) {}
    void update(int state, int percent, double seconds) override {
        if (phase_of(state) == 0 || state < 0) {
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
    void finish(int state, int result, double seconds) override {
        print_final_line(prefix_, state, result, seconds);
    }

private:
    ByteTotals totals_;
    std::string prefix_;
    int state_ = 0;
    int step_ = -1;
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
    void finish(int state, int result, double seconds) override {
        emit(report_final_line(state, result, seconds));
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

std::unique_ptr<ProgressSink> make_progress(ProgressStyle style, ByteTotals totals, const std::string& prefix) {
    switch (style) {
        case ProgressStyle::bar: return std::make_unique<BarProgress>(totals, prefix);
        case ProgressStyle::lines: return std::make_unique<LineProgress>(totals, prefix);
        default: return std::make_unique<ReportProgress>();
    }
}

std::string progress_line(int state, int percent, double seconds, ByteTotals totals, int bar_width) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::ostringstream s;
    char head[48];
    std::snprintf(head, sizeof head, "phase %d/4 %-8s", phase_of(state), phase_name(state));
    s << head;
    if (bar_width > 0) {
        int filled = percent * bar_width / 100;
        s << " [" << std::string(static_cast<size_t>(filled), '#')
          << std::string(static_cast<size_t>(bar_width - filled), '-') << "]";
    }
    char pct[8];
    std::snprintf(pct, sizeof pct, " %3d%%", percent);
    s << pct;
    std::uint32_t total = phase_total(state, totals);
    if (total > 0) {
        // the library gives only a truncated percentage: the byte figure is as close as that
        std::uint32_t done = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total) * percent / 100);
        s << "  " << done << "/" << total << " bytes";
    }
    s << "  " << seconds_text(seconds);
    return s.str();
}

std::string report_progress_line(int state, int percent, double seconds) {
    return "@progress " + std::to_string(state) + " " + std::to_string(percent) + " " +
           std::to_string(static_cast<long>(seconds * 1000));
}

std::string report_final_line(int state, int result, double seconds) {
    return "@final " + std::to_string(state) + " " + std::to_string(result) + " " +
           std::to_string(static_cast<long>(seconds * 1000));
}

ReportLine parse_report_line(const std::string& line) {
    ReportLine r;
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    long ms = 0;
    if (tag == "@progress" || tag == "@final") {
        if (in >> r.state >> r.value >> ms) {
            r.kind = tag == "@final" ? ReportLine::final_line : ReportLine::progress;
            r.seconds = static_cast<double>(ms) / 1000.0;
            return r;
        }
    }
    if (!line.empty()) {
        r.kind = ReportLine::message;
        r.text = line;
    }
    return r;
}

}  // namespace cli
