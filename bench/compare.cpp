// The whole update through the library beside a minimal independent client of the same protocol
// (bench/compare/ref_client.c), each against its own paced ostrana-sim, in the same run: the
// sample images and a 256 KiB image at the three rates, 1, 8 and 32 ports at once, and phase 1
// behind a USB adapter's 16 ms latency timer. Both pay the same protocol waits; what the ratio
// shows is what the library adds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::string lib_host, ref_client;
};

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

// How the loader answers and how the library reads its replies (empty: the defaults).
struct Shape {
    std::vector<std::string> sim_args;
    std::string reply_wait;
};

// n updates at once through the library (lib) or the client; the slowest port's times.
Times run(const Setup& s, const Tools& t, bool lib, int ports, long baud, const std::string& loader,
          const std::string& firmware, long latency_ms, bool phase1_only, const Shape& shape = Shape{}) {
    std::vector<std::unique_ptr<Line>> lines;
    for (int i = 0; i < ports; ++i) {
        lines.push_back(
            std::make_unique<Line>(s, fmt("%s%d", lib ? "lib" : "ref", i), baud, latency_ms, shape.sim_args));
    }
    const std::string rate = std::to_string(baud);
    std::vector<std::unique_ptr<Host>> hosts;
    double t0 = now_s();
    for (auto& line : lines) {
        std::vector<std::string> argv = lib ? std::vector<std::string>{t.lib_host, loader, firmware, rate}
                                            : std::vector<std::string>{t.ref_client, line->sim.slave(), loader,
                                                                       firmware, rate};
        if (phase1_only) argv.push_back("--phase1-only");
        hosts.push_back(std::make_unique<Host>(argv, lib ? line->dir : "", lib ? shape.reply_wait : ""));
    }
    Times worst;
    for (auto& h : hosts) {
        double p1 = 0, total = 0;
        h->finish(lib ? "library host" : "reference client", p1, total);
        worst.phase1 = std::max(worst.phase1, p1);
        worst.total = std::max(worst.total, total);
    }
    worst.wall = now_s() - t0;
    return worst;
}

void make_256k(const Setup& s, const std::string& out) {
    // Sixteen blocks of 16 KiB, as a linker lays out sections: sixteen set-address waits. They fill
    // the flash the erase clears (sectors J to G and E to A; F is not erased) and 32 KiB of RAM.
    std::string cmd =
        "python3 - " + s.imagetool + " " + out +
        " <<'EOF'\n"
        "import os, random, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "import ostrana_image as t\n"
        "rnd = random.Random(1)\n"
        "flash = [0x3D8000 + k * 0x2000 for k in range(16) if not 0x3E4000 <= 0x3D8000 + k * 0x2000 < 0x3E8000]\n"
        "starts = flash + [0x008000, 0x00A000]\n"
        "blocks = [(a, rnd.randbytes(16384)) for a in starts]\n"
        "open(sys.argv[2], 'wb').write(t.ascii_hex(t.boot_table(blocks)))\n"
        "EOF";
    if (std::system(cmd.c_str()) != 0) die("the image tool failed to make the 256 KiB image");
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
            Times r = run(s, t, false, 1, baud, s.loader, firmware, latency_ms, phase1_only);
            FILE* f = std::fopen(s.com->file("ref-times").c_str(), "w");
            std::fprintf(f, "%.6f %.6f\n", r.phase1, r.total);
            std::fclose(f);
            _exit(0);
        }
        lib = run(s, t, true, 1, baud, s.loader, firmware, latency_ms, phase1_only);
        int status = 0;
        waitpid(child, &status, 0);
        FILE* f = std::fopen(s.com->file("ref-times").c_str(), "r");
        if (!f || std::fscanf(f, "%lf %lf", &ref.phase1, &ref.total) != 2) die("the client's run gave no times");
        std::fclose(f);
        std::remove(s.com->file("ref-times").c_str());
    } else {
        lib = run(s, t, true, ports, baud, s.loader, firmware, latency_ms, phase1_only);
        ref = run(s, t, false, ports, baud, s.loader, firmware, latency_ms, phase1_only);
    }
    if (phase1_only) {
        add_row(rows, figure, lib.phase1, ref.phase1, note);
    } else {
        add_row(rows, figure, lib.total, ref.total, note);
    }
}

}  // namespace

void compare(const Setup& s, std::vector<Row>& rows, bool slow_rows) {
    Tools t{OSTRANA_BENCH_LIB_HOST, OSTRANA_BENCH_REF_CLIENT};
    const std::string big = s.com->file("firmware-256k.hex");
    make_256k(s, big);
    const std::string paced = "both against ostrana-sim --baud B (10 bits a byte, same protocol waits)";
    for (long baud : {38400L, 19200L, 9600L}) {
        pair(s, t, rows, fmt("whole update, sample images, %ld baud", baud), 1, baud, s.firmware, 0, false, paced);
    }
    for (long baud : {38400L, 19200L, 9600L}) {
        if (!slow_rows && baud != 38400) {
            Row r;
            r.figure = fmt("whole update, 256 KiB (16 blocks), %ld baud", baud);
            r.measured = "not measured (--quick)";
            r.ratio = -1;
            r.verdict = -1;
            rows.push_back(r);
            continue;
        }
        pair(s, t, rows, fmt("whole update, 256 KiB (16 blocks), %ld baud", baud), 1, baud, big, 0, false,
             "16 blocks of 16 KiB: 16 set-address waits of 650 ms in both");
    }
    for (int ports : {8, 32}) {
        pair(s, t, rows, fmt("whole update, sample images, %d ports at once, 38400 baud", ports), ports, 38400,
             s.firmware, 0, false, "one host process and one simulator per port; the slowest port's time");
    }
    std::remove(big.c_str());
}

void compare_latency(const Setup& s, std::vector<Row>& rows) {
    Tools t{OSTRANA_BENCH_LIB_HOST, OSTRANA_BENCH_REF_CLIENT};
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
    // The sample update against three loader reply shapes: the library reading replies the full
    // way beside the client (the same waits), and reading them to their end beside its own full
    // way. Run one after the other, so that the times do not share the cores.
    Tools t{OSTRANA_BENCH_LIB_HOST, OSTRANA_BENCH_REF_CLIENT};
    struct Loader {
        const char* name;
        std::vector<std::string> sim_args;
        long latency_ms;
    } loaders[] = {
        {"full prompt (5 bytes)", {}, 0},
        {"\"OK\\r\" (3 of the 5 bytes asked for)", {"--short-replies"}, 0},
        {"\"OK\\r\", adapter latency 16 ms", {"--short-replies"}, 16},
    };
    for (const Loader& l : loaders) {
        std::printf("compare: reply waits, %s ...\n", l.name);
        std::fflush(stdout);
        Times full = run(s, t, true, 1, 38400, s.loader, s.firmware, l.latency_ms, false, Shape{l.sim_args, "full"});
        Times end = run(s, t, true, 1, 38400, s.loader, s.firmware, l.latency_ms, false, Shape{l.sim_args, "end"});
        Times ref = run(s, t, false, 1, 38400, s.loader, s.firmware, l.latency_ms, false, Shape{l.sim_args, ""});
        add_row(rows, fmt("sample images, loader replies %s, reply wait full", l.name), full.total, ref.total,
                "the library as a host that sets nothing gets it, beside the client's same waits");
        // The reply wait acts on phases 2 to 4 alone (phase 1 reads echoes): compared there.
        const double end_replies = end.total - end.phase1, full_replies = full.total - full.phase1;
        Row r;
        r.figure = fmt("sample images, loader replies %s, reply wait end, phases 2 to 4", l.name);
        r.measured = fmt("%.2f s (whole update %.2f s)", end_replies, end.total);
        r.baseline = fmt("%.2f s (the library, reply wait full; whole %.2f s)", full_replies, full.total);
        r.ratio = end_replies / full_replies;
        // The waits end mode saves: every set-address reply (the simulator repeats the command,
        // shorter than the 15 bytes asked for) and, on "OK\r", every short reply but the first
        // of its kind; it pays a 30 ms gap for each short reply instead.
        r.goal = l.sim_args.empty() ? "< 1.00" : "<= 0.50";
        r.verdict = r.ratio < (l.sim_args.empty() ? 1.0 : 0.5) ? 1 : 0;
        r.note = "OSTRANA_REPLY_WAIT=end: a reply ends when its judged bytes are in and the line is then quiet 30 ms";
        rows.push_back(r);
        std::printf("  %s: end %.2f s, full %.2f s, ratio %.3f\n", r.figure.c_str(), end_replies, full_replies,
                    r.ratio);
        std::fflush(stdout);
    }
}

void compare_reply_wait_256k(const Setup& s, std::vector<Row>& rows) {
    // The 256 KiB image read to the replies' ends. Read the full way, the "OK\r" loader would
    // take 4,096 short replies of 550 ms (some 38 minutes): that run is left out.
    Tools t{OSTRANA_BENCH_LIB_HOST, OSTRANA_BENCH_REF_CLIENT};
    const std::string big = s.com->file("firmware-256k.hex");
    make_256k(s, big);
    std::printf("compare: 256 KiB, reply waits ...\n");
    std::fflush(stdout);
    Times full = run(s, t, true, 1, 38400, s.loader, big, 0, false, Shape{{}, "full"});
    Times end = run(s, t, true, 1, 38400, s.loader, big, 0, false, Shape{{}, "end"});
    Times short_end = run(s, t, true, 1, 38400, s.loader, big, 0, false, Shape{{"--short-replies"}, "end"});
    Row r;
    r.figure = "whole update, 256 KiB (16 blocks), full prompt, reply wait end";
    r.measured = fmt("%.2f s", end.total);
    r.baseline = fmt("%.2f s (the library, reply wait full)", full.total);
    r.ratio = end.total / full.total;
    r.goal = "< 1.00";
    r.verdict = r.ratio < 1.0 ? 1 : 0;
    r.note = "the 16 set-address repeats (10 of the 15 bytes asked for) no longer wait out 650 ms each";
    rows.push_back(r);
    Row q;
    q.figure = "whole update, 256 KiB (16 blocks), \"OK\\r\", reply wait end";
    q.measured = fmt("%.2f s", short_end.total);
    q.baseline = fmt("%.2f s (full prompt, reply wait end)", end.total);
    q.ratio = short_end.total / end.total;
    q.goal = "-";
    q.verdict = -1;
    q.note =
        "reply wait full not run (about 38 min: 4,096 short replies of 550 ms); each short reply costs the 30 ms gap";
    rows.push_back(q);
    std::printf("  256 KiB: full %.2f s, end %.2f s, OK\\r end %.2f s\n", full.total, end.total, short_end.total);
    std::fflush(stdout);
    std::remove(big.c_str());
}

}  // namespace bench
