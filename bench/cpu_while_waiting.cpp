// CPU time the library spends while it waits: an update through the exports whose second erase
// is never answered (a silent line; the first reply of its kind is read the full way in either
// reply wait), measured over 10 s of that wait in the whole process, in both reply waits.
#include <cstdio>
#include <cstdlib>

#include "ostrana.h"
#include "sections.h"

namespace bench {

namespace {
constexpr int com_number = 2;
constexpr double window_s = 10.0;
}  // namespace

void cpu_while_waiting(const Setup& s, std::vector<Row>& rows) {
    for (const char* wait : {"full", "end"}) {
        FarEnd sim;
        std::string why;
        if (!sim.start({s.sim, "--link", s.com->com(com_number), "--silent-erase", "B"}, why)) die(why);
        setenv("OSTRANA_REPLY_WAIT", wait, 1);
        open_comx(com_number);
        if (start_update(s.loader.c_str(), s.firmware.c_str()) != 0) die("cpu while waiting: start_update refused");
        double give_up = now_s() + 60;
        while (update_state() != 3) {
            if (now_s() > give_up || update_state() < 0) die("cpu while waiting: the update did not reach the erase");
            sleep_s(0.001);
        }
        while (update_progress() < 20) {  // sector A answered: the wait for B
            if (now_s() > give_up || update_state() < 0) die("cpu while waiting: sector A was not answered");
            sleep_s(0.001);
        }
        sleep_s(0.1);
        double proc0 = process_cpu_s(), wall0 = now_s();
        sleep_s(window_s);
        double proc1 = process_cpu_s(), wall1 = now_s();
        stop_update();
        while (update_state() >= 1 && update_state() <= 4) sleep_s(0.005);
        ::error();
        close_comx();
        sim.stop();
        unsetenv("OSTRANA_REPLY_WAIT");

        double wall = wall1 - wall0, cpu = proc1 - proc0;
        std::printf("cpu while waiting (%s): %.3f ms process CPU in %.2f s\n", wait, cpu * 1e3, wall);
        Row r;
        r.figure = fmt("CPU while waiting (a silent erase, through the exports), reply wait %s", wait);
        r.measured = fmt("%.3f ms CPU (%.4f %%)", cpu * 1e3, 100 * cpu / wall);
        r.baseline = fmt("%.2f s wall", wall);
        r.ratio = cpu / wall;
        r.goal = "< 0.01 (1 %)";
        r.verdict = cpu / wall < 0.01 ? 1 : 0;
        r.note =
            "the whole process by getrusage over 10 s of the wait for the first erase's reply, which never "
            "comes; the bench's own thread sleeps meanwhile";
        rows.push_back(r);
    }
}

}  // namespace bench
