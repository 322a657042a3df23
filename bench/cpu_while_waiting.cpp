// CPU time the library spends while it waits: phase 3 against a simulator whose erase takes
// 10 s, measured on the thread that runs the job (CLOCK_THREAD_CPUTIME_ID).
#include <atomic>
#include <cstdio>
#include <thread>

#include "sections.h"
#include "serial/com_port.h"
#include "update/image_file.h"
#include "update/update_job.h"

namespace bench {

namespace {
constexpr int com_number = 2;
constexpr double erase_s = 10.0;
// The stop comes a little after the first erase's answer: the wait for the second one is
// cut short, so the window holds one whole 10 s wait and part of another.
constexpr double stop_after_s = erase_s + 0.3;
}  // namespace

void cpu_while_waiting(const Setup& s, std::vector<Row>& rows) {
    FarEnd sim;
    std::string error;
    if (!sim.start({s.sim, "--link", s.com->com(com_number), "--erase-ms", "10000"}, error)) die(error);
    CComPort port;
    if (port.open(com_number) != com_number) die("the library cannot open COM2 (" + sim.slave() + ")");
    CUpdateJob job(port);
    job.running.store(1);

    std::atomic<int> stage{0};  // 1: erasing, 2: done, -1: failed before the erase
    double cpu0 = 0, cpu1 = 0, wall0 = 0, wall1 = 0, proc0 = 0, proc1 = 0;
    std::thread worker([&] {
        if (job.download_loader(image::read_image_file(s.loader.c_str()).data) != update::Outcome::ok ||
            job.identify_loader() != update::Exchange::accepted) {
            stage.store(-1);
            return;
        }
        proc0 = process_cpu_s();
        cpu0 = thread_cpu_s();
        wall0 = now_s();
        stage.store(1);
        job.erase_flash();
        cpu1 = thread_cpu_s();
        wall1 = now_s();
        proc1 = process_cpu_s();
        stage.store(2);
    });
    while (stage.load() == 0) sleep_s(0.001);
    if (stage.load() == 1) {
        sleep_s(stop_after_s);
        job.running.store(0);
    }
    worker.join();
    port.release();
    sim.stop();
    if (stage.load() != 2) die("cpu while waiting: the loader download or identify failed against ostrana-sim");
    if (job.progress.load() < 20) die("cpu while waiting: the first erase was not answered before the stop");

    double wall = wall1 - wall0, cpu = cpu1 - cpu0, proc = proc1 - proc0;
    std::printf("cpu while waiting: %.3f ms thread CPU, %.3f ms process CPU in %.2f s\n", cpu * 1e3, proc * 1e3, wall);
    Row r;
    r.figure = "CPU while waiting (erase answered after 10 s)";
    r.measured = fmt("%.3f ms CPU (%.4f %%)", cpu * 1e3, 100 * cpu / wall);
    r.baseline = fmt("%.2f s wall", wall);
    r.ratio = cpu / wall;
    r.goal = "< 0.01 (1 %)";
    r.verdict = cpu / wall < 0.01 ? 1 : 0;
    r.note = fmt(
        "job thread's CLOCK_THREAD_CPUTIME_ID over the erase phase (first erase answered at 10 s, "
        "stop 0.3 s later); whole process by getrusage: %.3f ms",
        proc * 1e3);
    rows.push_back(r);
}

}  // namespace bench
