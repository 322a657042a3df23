// ostrana-bench: the library's timings against plain baselines and the protocol's bounds.
//
//   ostrana-bench [--out FILE] [--quick] [--only NAME]...
//   NAME: image, echo, cpu, stop, compare, latency, replies, replies-big
//
// --quick leaves out the slow rows of the comparison (the 224 KiB image at 19200 and 9600 baud,
// and in reply wait end).
//
// Prints one table; with --out also writes it, with the machine it ran on, to FILE.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "sections.h"

#ifndef OSTRANA_BENCH_SIM
#error "the build gives the simulator's path"
#endif

namespace {

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

std::string machine() {
    utsname u{};
    uname(&u);
    char date[64];
    std::time_t t = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&t));
    const char* revision = std::getenv("OSTRANA_BENCH_REVISION");  // set by scripts/bench.sh
    return bench::fmt("- date: %s\n- CPU: %s, nproc %ld\n- system: %s %s %s\n- source: %s\n", date, cpu_model().c_str(),
                      sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, u.machine,
                      revision && *revision ? revision : "unknown revision");
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::set<std::string> only;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only.insert(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: ostrana-bench [--out FILE] [--quick] [--only "
                         "image|echo|cpu|stop|compare|latency|replies|replies-big]...\n");
            return 2;
        }
    }

    ComLinkFolder com;
    std::string why;
    if (!com.make("ostrana-bench.", why)) bench::die("mkdtemp: " + why);
    bench::Setup s;
    s.sim = OSTRANA_BENCH_SIM;
    s.echo_peer = OSTRANA_BENCH_ECHO_PEER;
    s.loader = OSTRANA_BENCH_SOURCE "/samples/loader.hex";
    s.firmware = OSTRANA_BENCH_SOURCE "/samples/firmware.hex";
    s.imagetool = OSTRANA_BENCH_SOURCE "/tools/imagetool/ostrana_image.py";
    s.com = &com;
    for (const std::string& need : {s.sim, s.echo_peer, s.loader, s.firmware, s.imagetool}) {
        if (!readable(need)) bench::die("missing " + need);
    }

    std::vector<bench::Row> rows;
    auto want = [&](const char* name) { return only.empty() || only.count(name) != 0; };
    double t0 = bench::now_s();
    // Image reading first: the peak memory figure is cleanest before anything else has run.
    if (want("image")) bench::image_reading(s, rows);
    if (want("echo")) bench::echo_loop(s, rows);
    if (want("cpu")) bench::cpu_while_waiting(s, rows);
    if (want("stop")) bench::stop_latency(s, rows);
    if (want("compare")) bench::compare(s, rows, !quick);
    if (want("latency")) bench::compare_latency(s, rows);
    if (want("replies")) bench::compare_reply_wait(s, rows);
    if (want("replies-big") && (!quick || only.count("replies-big"))) bench::compare_reply_wait_big(s, rows);
    double took = bench::now_s() - t0;

    std::string table = bench::render(rows);
    std::printf("\n%s\nbench run took %.0f s\n", table.c_str(), took);
    if (!out.empty()) {
        std::ofstream f(out);
        f << "# Ostrana benchmark\n\nMeasured with `scripts/bench.sh` (linux preset, RelWithDebInfo).\n\n"
          << machine() << bench::fmt("- bench run: %.0f s\n\n", took) << table;
        if (!f) bench::die("cannot write " + out);
    }
    int failed = 0;
    for (const auto& r : rows) failed += r.verdict == 0;
    return failed ? 3 : 0;
}
