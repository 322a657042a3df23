// The whole update through the library beside a minimal independent client of the same protocol
// (bench/compare/ref_client.c), each against its own paced ostrana-sim, in the same run: the
// sample images and a 224 KiB image at the three rates, 1, 8 and 32 ports at once, and phase 1
// behind a USB adapter's latency timer. Both pay the same protocol waits; what the ratio shows is
// what the library adds. The reply wait end is set beside a client that knows each reply's length
// and reads exactly that (bench/compare/ideal_client.c): what no client can beat on that loader.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "com_links.h"
#include "sections.h"

namespace bench {

namespace {

// One host program run to its end, its stdout gathered.
class Host {
public:
    Host(const std::vector<std::string>& argv, const std::string& com_dir, const std::string& reply_wait = "") {
        int p[2];
        if (pipe(p) != 0) die(std::string("pipe: ") + std::strerror(errno));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            if (!com_dir.empty()) setenv("OSTRANA_COM_DIR", com_dir.c_str(), 1);
            if (!reply_wait.empty()) setenv("OSTRANA_REPLY_WAIT", reply_wait.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
    }
    // "ok PHASE1 TOTAL" parsed; dies on anything else.
    void finish(const std::string& what, double& phase1, double& total) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (std::sscanf(text.c_str(), "ok %lf %lf", &phase1, &total) != 2) die(what + ": " + text);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Tools {
    std::string lib_host, ref_client, ideal_client;
};

Tools tools() { return Tools{OSTRANA_BENCH_LIB_HOST, OSTRANA_BENCH_REF_CLIENT, OSTRANA_BENCH_IDEAL_CLIENT}; }

// A paced simulator with, for the library's host, a COM1 link in a folder of its own.
struct Line {
    FarEnd sim;
    std::string dir;

    Line(const Setup& s, const std::string& name, long baud, long latency_ms,
         const std::vector<std::string>& sim_args = {}) {
        dir = s.com->file(name);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) die("mkdir " + dir);
        std::vector<std::string> argv = {s.sim, "--baud", std::to_string(baud), "--link", com_link_path(dir, 1)};
        if (latency_ms) argv.insert(argv.end(), {"--latency-ms", std::to_string(latency_ms)});
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        std::string why;
        if (!sim.start(argv, why)) die(why);
    }
    ~Line() {
        sim.stop();
        unlink(com_link_path(dir, 1).c_str());
        rmdir(dir.c_str());
    }
};

struct Times {
    double phase1 = 0, total = 0, wall = 0;
};

// The host of a run: the library, the client with the protocol's waits, or the client that
// reads each reply to exactly its known end.
enum class Who { library, reference, ideal };

const char* name_of(Who who) { return who == Who::library ? "lib" : who == Who::reference ? "ref" : "ideal"; }

// How the loader answers and how the library reads its replies (empty: the defaults).
struct Shape {
    std::vector<std::string> sim_args;
    std::string reply_wait;
    bool short_replies() const {
        for (const auto& a : sim_args) {
            if (a == "--short-replies") return true;
        }
        return false;
    }
};

// n updates at once through one host; the slowest port's times. tag keeps the lines of runs
// made at the same time apart.
Times run(const Setup& s, const Tools& t, Who who, int ports, long baud, const std::string& loader,
          const std::string& firmware, long latency_ms, bool phase1_only, const Shape& shape = Shape{},
          const std::string& tag = "") {
    std::vector<std::unique_ptr<Line>> lines;
    for (int i = 0; i < ports; ++i) {
        lines.push_back(
            std::make_unique<Line>(s, fmt("%s%s%d", tag.c_str(), name_of(who), i), baud, latency_ms, shape.sim_args));
    }
    const std::string rate = std::to_string(baud);
    std::vector<std::unique_ptr<Host>> hosts;
    double t0 = now_s();
    for (auto& line : lines) {
        std::vector<std::string> argv;
        switch (who) {
        case Who::library: argv = {t.lib_host, loader, firmware, rate}; break;
        case Who::reference: argv = {t.ref_client, line->sim.slave(), loader, firmware, rate}; break;
        case Who::ideal:
            argv = {
                t.ideal_client, shape.short_replies() ? "short" : "prompt", line->sim.slave(), loader, firmware, rate};
            break;
        }
        if (phase1_only) argv.push_back("--phase1-only");
        const bool lib = who == Who::library;
        hosts.push_back(std::make_unique<Host>(argv, lib ? line->dir : "", lib ? shape.reply_wait : ""));
    }
    Times worst;
    for (auto& h : hosts) {
        double p1 = 0, total = 0;
        h->finish(fmt("%s host", name_of(who)), p1, total);
        worst.phase1 = std::max(worst.phase1, p1);
        worst.total = std::max(worst.total, total);
    }
    worst.wall = now_s() - t0;
    return worst;
}

// One host run `runs` times in a row on one shape; lanes run side by side, each on lines of
// its own.
struct Lane {
    Who who;
    Shape shape;
    long latency_ms;
    int runs;
    std::vector<Times> times;  // filled by run_lanes
};

void run_lanes(const Setup& s, const Tools& t, const std::string& firmware, std::vector<Lane>& lanes) {
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        pid_t child = fork();
        if (child < 0) die("fork");
        if (child == 0) {
            FILE* f = std::fopen(s.com->file(fmt("lane%zu-times", i)).c_str(), "w");
            if (!f) _exit(1);
            for (int k = 0; k < lanes[i].runs; ++k) {
                Times r = run(s, t, lanes[i].who, 1, 38400, s.loader, firmware, lanes[i].latency_ms, false,
                              lanes[i].shape, fmt("lane%zu-", i));
                std::fprintf(f, "%.6f %.6f\n", r.phase1, r.total);
                std::fflush(f);
            }
            std::fclose(f);
            _exit(0);
        }
        children.push_back(child);
    }
    bool failed = false;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) die("a run of the reply-wait comparison failed (its message is above)");
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const std::string path = s.com->file(fmt("lane%zu-times", i));
        FILE* f = std::fopen(path.c_str(), "r");
        Times r;
        while (f && std::fscanf(f, "%lf %lf", &r.phase1, &r.total) == 2) lanes[i].times.push_back(r);
        if (f) std::fclose(f);
        std::remove(path.c_str());
        if (static_cast<int>(lanes[i].times.size()) != lanes[i].runs) die("a lane of runs gave too few times");
    }
}

// The median and the spread of a lane's times, of the whole update or of phases 2 to 4.
struct Spread {
    double median = 0, min = 0, max = 0;
    std::size_t n = 0;
};

Spread spread(const std::vector<Times>& times, bool replies_only) {
    std::vector<double> v;
    for (const auto& t : times) v.push_back(replies_only ? t.total - t.phase1 : t.total);
    std::sort(v.begin(), v.end());
    Spread r;
    r.n = v.size();
    r.min = v.front();
    r.max = v.back();
    r.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return r;
}

// "5.63 s (5.60-5.70)": the median and, in brackets, the lowest and highest run.
std::string seconds_with_spread(const Spread& x) { return fmt("%.2f s (%.2f-%.2f)", x.median, x.min, x.max); }

// A row of medians: the library's lane beside a client's (named `client`), judged on the whole
// update against `goal`.
void median_row(std::vector<Row>& rows, const std::string& figure, const Lane& lib, const Lane& client,
                const char* client_name, double goal, const std::string& note) {
    const Spread a = spread(lib.times, false), b = spread(client.times, false);
    Row r;
    r.figure = figure;
    r.measured = seconds_with_spread(a);
    r.baseline = seconds_with_spread(b) + " (" + client_name + ")";
    r.ratio = a.median / b.median;
    r.goal = fmt("<= %.2f", goal);
    r.verdict = r.ratio <= goal ? 1 : 0;
    r.note = fmt("median of %zu runs each, lowest-highest in brackets; ", a.n) + note;
    rows.push_back(r);
    std::printf("  %s: library %.2f s, %s %.2f s, ratio %.3f\n  (%s)\n", figure.c_str(), a.median, client_name,
                b.median, r.ratio, note.c_str());
    std::fflush(stdout);
}

// The library in reply wait full beside the client with the protocol's waits.
void full_row(std::vector<Row>& rows, const std::string& figure, const Lane& lib, const Lane& ref) {
    median_row(rows, figure, lib, ref, "minimal C client", 1.02, "the library as a host that sets nothing gets it");
}

// The library in reply wait end beside the client that reads each reply to exactly its end,
// judged on the whole update; phases 2 to 4 (the replies alone) in the note.
void ideal_row(std::vector<Row>& rows, const std::string& figure, const Lane& end, const Lane& ideal) {
    const Spread a = spread(end.times, true), b = spread(ideal.times, true);
    median_row(rows, figure, end, ideal, "ideal client", 1.10,
               fmt("OSTRANA_REPLY_WAIT=end beside a client that knows each reply's length and reads exactly that; "
                   "phases 2 to 4 alone: %s against %s, %.3f",
                   seconds_with_spread(a).c_str(), seconds_with_spread(b).c_str(), a.median / b.median));
}

void make_big_image(const Setup& s, const std::string& out) {
    // Fourteen blocks of 16 KiB, as a linker lays out sections: fourteen set-address waits. They
    // fill the flash the erase clears (sectors J to G and E to A; F is not erased), the only words
    // the loader writes.
    std::string cmd =
        "python3 - " + s.imagetool + " " + out +
        " <<'EOF'\n"
        "import os, random, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "import ostrana_image as t\n"
        "rnd = random.Random(1)\n"
        "flash = [0x3D8000 + k * 0x2000 for k in range(16) if not 0x3E4000 <= 0x3D8000 + k * 0x2000 < 0x3E8000]\n"
        "blocks = [(a, rnd.randbytes(16384)) for a in flash]\n"
        "open(sys.argv[2], 'wb').write(t.ascii_hex(t.boot_table(blocks)))\n"
        "EOF";
    if (std::system(cmd.c_str()) != 0) die("the image tool failed to make the 224 KiB image");
}

void add_row(std::vector<Row>& rows, const std::string& figure, double lib, double ref, const std::string& note) {
    Row r;
    r.figure = figure;
    r.measured = fmt("%.2f s", lib);
    r.baseline = fmt("%.2f s (minimal C client)", ref);
    r.ratio = lib / ref;
    r.goal = "<= 1.02";
    r.verdict = r.ratio <= 1.02 ? 1 : 0;
    r.note = note;
    rows.push_back(r);
    std::printf("  %s: library %.2f s, client %.2f s, ratio %.3f\n", figure.c_str(), lib, ref, r.ratio);
    std::fflush(stdout);
}

// Library and client side by side: at once on separate lines when one port each, one after the
// other when many (so that 2 x 32 simulators do not share the cores).
void pair(const Setup& s, const Tools& t, std::vector<Row>& rows, const std::string& figure, int ports, long baud,
          const std::string& firmware, long latency_ms, bool phase1_only, const std::string& note) {
    std::printf("compare: %s ...\n", figure.c_str());
    std::fflush(stdout);
    Times lib, ref;
    if (ports == 1) {
        pid_t child = fork();  // the client's run in a child, so both lines run at once
        if (child < 0) die("fork");
        if (child == 0) {
            Times r = run(s, t, Who::reference, 1, baud, s.loader, firmware, latency_ms, phase1_only);
            FILE* f = std::fopen(s.com->file("ref-times").c_str(), "w");
            std::fprintf(f, "%.6f %.6f\n", r.phase1, r.total);
            std::fclose(f);
            _exit(0);
        }
        lib = run(s, t, Who::library, 1, baud, s.loader, firmware, latency_ms, phase1_only);
        int status = 0;
        waitpid(child, &status, 0);
        FILE* f = std::fopen(s.com->file("ref-times").c_str(), "r");
        if (!f || std::fscanf(f, "%lf %lf", &ref.phase1, &ref.total) != 2) die("the client's run gave no times");
        std::fclose(f);
        std::remove(s.com->file("ref-times").c_str());
    } else {
        lib = run(s, t, Who::library, ports, baud, s.loader, firmware, latency_ms, phase1_only);
        ref = run(s, t, Who::reference, ports, baud, s.loader, firmware, latency_ms, phase1_only);
    }
    if (phase1_only) {
        add_row(rows, figure, lib.phase1, ref.phase1, note);
    } else {
        add_row(rows, figure, lib.total, ref.total, note);
    }
}

}  // namespace

void compare(const Setup& s, std::vector<Row>& rows, bool slow_rows) {
    const Tools t = tools();
    const std::string big = s.com->file("firmware-224k.hex");
    make_big_image(s, big);
    const std::string paced = "both against ostrana-sim --baud B (10 bits a byte, same protocol waits)";
    for (long baud : {38400L, 19200L, 9600L}) {
        pair(s, t, rows, fmt("whole update, sample images, %ld baud", baud), 1, baud, s.firmware, 0, false, paced);
    }
    for (long baud : {38400L, 19200L, 9600L}) {
        if (!slow_rows && baud != 38400) {
            Row r;
            r.figure = fmt("whole update, 224 KiB (14 blocks), %ld baud", baud);
            r.measured = "not measured (--quick)";
            r.ratio = -1;
            r.verdict = -1;
            rows.push_back(r);
            continue;
        }
        pair(s, t, rows, fmt("whole update, 224 KiB (14 blocks), %ld baud", baud), 1, baud, big, 0, false,
             "14 blocks of 16 KiB: 14 set-address waits of 650 ms in both");
    }
    for (int ports : {8, 32}) {
        pair(s, t, rows, fmt("whole update, sample images, %d ports at once, 38400 baud", ports), ports, 38400,
             s.firmware, 0, false, "one host process and one simulator per port; the slowest port's time");
    }
    std::remove(big.c_str());
}

void compare_latency(const Setup& s, std::vector<Row>& rows) {
    const Tools t = tools();
    for (long latency : {1L, 4L, 16L}) {
        pair(s, t, rows, fmt("phase 1 (sample loader), adapter latency %ld ms, 38400 baud", latency), 1, 38400,
             s.firmware, latency, true,
             fmt("ostrana-sim --latency-ms %ld holds every echo back %ld ms: one round trip per loader byte; the "
                 "library asks for low-latency mode, which a pty refuses, so with and without it measure the "
                 "same here",
                 latency, latency));
    }
}

void compare_reply_wait(const Setup& s, std::vector<Row>& rows) {
    // The sample update against five loader reply shapes, each host on lines of its own and all
    // side by side: the library in reply wait full beside the client with the same waits, and in
    // reply wait end beside the client that reads each reply to exactly its end.
    const Tools t = tools();
    struct Loader {
        const char* name;
        std::vector<std::string> sim_args;
        long latency_ms;
        bool full_rows;  // also reply wait full (the "OK\r" shapes take 49 s and more a run)
    } loaders[] = {
        {"full prompt (5 bytes)", {}, 0, true},
        {"\"OK\\r\" (3 of the 5 bytes asked for)", {"--short-replies"}, 0, true},
        {"\"OK\\r\", adapter latency 1 ms", {"--short-replies"}, 1, false},
        {"\"OK\\r\", adapter latency 4 ms", {"--short-replies"}, 4, false},
        {"\"OK\\r\", adapter latency 16 ms", {"--short-replies"}, 16, true},
    };
    constexpr int full_runs = 3, end_runs = 5;
    std::vector<Lane> lanes;
    for (const Loader& l : loaders) {
        if (l.full_rows) {
            lanes.push_back({Who::library, Shape{l.sim_args, "full"}, l.latency_ms, full_runs, {}});
            lanes.push_back({Who::reference, Shape{l.sim_args, ""}, l.latency_ms, full_runs, {}});
        }
        lanes.push_back({Who::library, Shape{l.sim_args, "end"}, l.latency_ms, end_runs, {}});
        lanes.push_back({Who::ideal, Shape{l.sim_args, ""}, l.latency_ms, end_runs, {}});
    }
    std::printf("compare: reply waits, %zu lanes of runs side by side (about 4 minutes) ...\n", lanes.size());
    std::fflush(stdout);
    run_lanes(s, t, s.firmware, lanes);
    std::size_t i = 0;
    for (const Loader& l : loaders) {
        if (l.full_rows) {
            full_row(rows, fmt("sample images, loader replies %s, reply wait full", l.name), lanes[i], lanes[i + 1]);
            i += 2;
        }
        ideal_row(rows, fmt("sample images, loader replies %s, reply wait end", l.name), lanes[i], lanes[i + 1]);
        i += 2;
    }
}

void compare_reply_wait_big(const Setup& s, std::vector<Row>& rows) {
    // The 224 KiB image read to the replies' ends, beside the client that reads each reply to
    // exactly its end. Read the full way, the "OK\r" loader would take 3,584 short replies of
    // 550 ms (some 33 minutes): that run is left out.
    const Tools t = tools();
    const std::string big = s.com->file("firmware-224k.hex");
    make_big_image(s, big);
    constexpr int runs = 3;
    const std::vector<std::string> prompt, short_replies = {"--short-replies"};
    std::vector<Lane> lanes = {
        {Who::library, Shape{prompt, "end"}, 0, runs, {}},
        {Who::ideal, Shape{prompt, ""}, 0, runs, {}},
        {Who::library, Shape{short_replies, "end"}, 0, runs, {}},
        {Who::ideal, Shape{short_replies, ""}, 0, runs, {}},
    };
    std::printf("compare: 224 KiB, reply wait end, 4 lanes of %d runs side by side (about 4 minutes) ...\n", runs);
    std::fflush(stdout);
    run_lanes(s, t, big, lanes);
    ideal_row(rows, "whole update, 224 KiB (14 blocks), full prompt, reply wait end", lanes[0], lanes[1]);
    ideal_row(rows, "whole update, 224 KiB (14 blocks), \"OK\\r\", reply wait end", lanes[2], lanes[3]);
    std::remove(big.c_str());
}

}  // namespace bench
