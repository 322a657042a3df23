// Stop latency: from stop_update to the final state, in each phase, against the longest
// wait the library may be in when the stop comes. Each case puts the update into one of its
// long waits (with the simulator's faults where needed) and stops it there.
#include <cstdio>

#include "ostrana.h"
#include "sections.h"

namespace bench {

namespace {

constexpr int com_number = 4;

enum class Trigger {
    state,        // the update has reached the case's phase
    last_loader,  // phase 1 has sent its last loader byte (progress 100)
};

struct Case {
    int phase;
    const char* where;
    std::vector<std::string> sim_args;
    Trigger trigger;
    double delay_s;  // after the trigger, before the stop
};

const Case cases[] = {
    {1, "in the wait for the echo of \"A\" (never echoed)", {"--no-a-echo"}, Trigger::state, 0.002},
    {1, "in the pause after \"A\"", {}, Trigger::state, 0.1},
    {1, "at the last loader byte", {}, Trigger::last_loader, 0},
    {1, "in the zero run, 3 zero echoes", {"--zero-echoes", "3"}, Trigger::last_loader, 0.002},
    {2, "as identify begins, 5 short wrong ids", {"--bad-id", "5", "--short-replies"}, Trigger::state, 0},
    {3, "as a 10 s erase begins", {"--erase-ms", "10000"}, Trigger::state, 0},
    {3, "in the second sector, each answered after 540 ms", {"--erase-ms", "540"}, Trigger::state, 0.56},
    {4, "in the first \"SA\" wait", {}, Trigger::state, 0.005},
    {4, "as a \"WD\" wait begins (never answered)", {"--silent-wd", "1"}, Trigger::state, 0.66},
};

// The longest the library may take to notice a stop, per phase (ms).
// Phase 1: every wait (each echo, the zero run, both pauses) looks at the stop: one echo's read.
// Phase 2: a stop ends the tries after the one under way: one try's read.
const double bound_ms[5] = {0, 510, 590, 550, 650};
const char* bound_text[5] = {"", "510 ms", "590 ms, one try", "550 ms", "650 ms"};

bool final_state(int state) { return state < 1 || state > 4; }

// The measured latency (ms), or a negative value with the reason in why.
double run_case(const Setup& s, const Case& c, std::string& why) {
    std::vector<std::string> argv = {s.sim, "--link", s.com->com(com_number)};
    argv.insert(argv.end(), c.sim_args.begin(), c.sim_args.end());
    FarEnd sim;
    if (!sim.start(argv, why)) return -1;
    open_comx(com_number);

    double give_up = now_s() + 5;
    while (start_update(s.loader.c_str(), s.firmware.c_str()) != 0) {  // the last case may still be ending
        if (now_s() > give_up) {
            why = "start_update refused";
            return -1;
        }
        sleep_s(0.005);
    }
    give_up = now_s() + 20;
    for (;;) {
        int state = update_state();
        bool reached = c.trigger == Trigger::state ? state == c.phase : state == 1 && update_progress() == 100;
        if (reached) break;
        if (final_state(state) || state > c.phase || now_s() > give_up) {
            why = fmt("never got there (state %d)", state);
            stop_update();
            while (!final_state(update_state())) sleep_s(0.001);
            return -1;
        }
        sleep_s(0.0002);
    }
    sleep_s(c.delay_s);
    if (update_state() != c.phase) {
        why = fmt("left phase %d before the stop", c.phase);
        return -1;
    }
    double t0 = now_s();
    stop_update();
    int state;
    while (!final_state(state = update_state())) sleep_s(0.0002);
    double t1 = now_s();
    int result = error();
    close_comx();
    sim.stop();
    if (state != -c.phase || result != -7) {
        why = fmt("ended in state %d, result %d (expected %d, -7)", state, result, -c.phase);
        return -1;
    }
    return (t1 - t0) * 1e3;
}

}  // namespace

void stop_latency(const Setup& s, std::vector<Row>& rows) {
    double worst[5] = {0, 0, 0, 0, 0};
    std::string notes[5];
    bool broken[5] = {false, false, false, false, false};
    for (const Case& c : cases) {
        std::string why;
        double ms = run_case(s, c, why);
        std::printf("stop latency, phase %d, %s: ", c.phase, c.where);
        if (ms < 0) {
            std::printf("not measured: %s\n", why.c_str());
            broken[c.phase] = true;
            notes[c.phase] += std::string(notes[c.phase].empty() ? "" : "; ") + c.where + ": not measured, " + why;
            continue;
        }
        std::printf("%.1f ms\n", ms);
        std::fflush(stdout);
        worst[c.phase] = std::max(worst[c.phase], ms);
        notes[c.phase] += fmt("%s%s %.1f ms", notes[c.phase].empty() ? "" : "; ", c.where, ms);
    }
    for (int phase = 1; phase <= 4; ++phase) {
        Row r;
        r.figure = fmt("stop latency, phase %d (worst case)", phase);
        r.measured = fmt("%.1f ms", worst[phase]);
        r.baseline = fmt("%.0f ms (%s)", bound_ms[phase], bound_text[phase]);
        r.ratio = worst[phase] / bound_ms[phase];
        // The worst cases are built to reach the bound; 1 % is left for the port's rounding
        // (each wait ends up to 1 ms late rather than early) and for waking up.
        r.goal = "<= 1.01";
        r.verdict = !broken[phase] && r.ratio <= 1.01 ? 1 : 0;
        r.note = notes[phase];
        rows.push_back(r);
    }
}

}  // namespace bench
