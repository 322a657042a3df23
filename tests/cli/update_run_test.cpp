// The CLI's polling loop against a stand-in library whose exports answer from a script.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "library_loader.h"
#include "ostrana.h"
#include "progress.h"
#include "update_run.h"

namespace {

std::atomic<int> polls{0};
std::atomic<int> stops{0};
int results_left[4];
int results_count = 0;

int start_ok(const char*, const char*) noexcept { return 0; }
int stuck_in_phase_1() noexcept {
    ++polls;
    return OSTRANA_STATE_LOADER;
}
int no_progress() noexcept { return 0; }
int next_result() noexcept {
    if (results_count == 0) return OSTRANA_RESULT_NONE;
    int r = results_left[0];
    for (int k = 1; k < results_count; ++k) results_left[k - 1] = results_left[k];
    --results_count;
    return r;
}
int count_stop() noexcept {
    ++stops;
    return 0;
}

struct SilentSink : cli::ProgressSink {
    void update(int, int, double) override {}
    void note(const std::string&) override {}
    void finish(const cli::FinalReport& r) override { finished_state = r.state; }
    int finished_state = 99;
};

// A stand-in library whose update starts, polls and ends as the functions given say.
OstranaLibrary stand_in(decltype(&::update_state) state, decltype(&::update_progress) progress,
                        decltype(&::error) result) {
    OstranaLibrary lib;
    lib.start_update = start_ok;
    lib.update_state = state;
    lib.update_progress = progress;
    lib.error = result;
    lib.stop_update = count_stop;
    return lib;
}

}  // namespace

// The port closed between its open and the start: the state stays 1 and the result is -2. With
// no watchdog the loop must still end there, and with the result it read.
TEST(UpdateRun, APortClosedBeforeTheStartEndsTheLoop) {
    OstranaLibrary lib = stand_in(stuck_in_phase_1, no_progress, next_result);
    // the result at the first poll, or after a poll that found none yet
    const std::vector<std::vector<int>> scripts = {{OSTRANA_RESULT_PORT}, {OSTRANA_RESULT_NONE, OSTRANA_RESULT_PORT}};
    for (const auto& script : scripts) {
        results_count = 0;
        for (int r : script) results_left[results_count++] = r;
        polls = 0;
        SilentSink sink;
        cli::UpdateOutcome out = cli::run_update(lib, "loader.hex", "firmware.hex", sink, 0, 1);
        EXPECT_TRUE(out.started);
        EXPECT_EQ(out.state, OSTRANA_STATE_LOADER);
        EXPECT_EQ(out.result, OSTRANA_RESULT_PORT);
        EXPECT_LT(polls.load(), 10) << "the loop went on after the result said the port is not open";
        EXPECT_EQ(sink.finished_state, OSTRANA_STATE_LOADER);
    }
    EXPECT_EQ(stops.load(), 0);
}

namespace {

// A scripted update: each poll reads the state, then the progress, of the next pair.
struct Poll {
    int state, progress;
};
std::vector<Poll> script;
size_t at_poll = 0;
int scripted_state() noexcept {
    if (at_poll >= script.size()) return script.back().state;
    return script[at_poll].state;
}
int scripted_progress() noexcept {
    const Poll& p = script[at_poll < script.size() ? at_poll : script.size() - 1];
    if (at_poll < script.size()) ++at_poll;  // a progress read ends the poll
    return p.progress;
}
int done_result() noexcept { return OSTRANA_RESULT_DONE; }

}  // namespace

// The erase step the host saw last before phase 4 began: the highest one polled in phase 3 (a 0
// read with state 3 is phase 4's reset), and -1 when phase 3 was never polled. A step that stood
// through two polls outranks a later one seen once, which may be a refusal (it comes at once).
TEST(UpdateRun, TheLastEraseStepBeforePhase4IsKept) {
    struct Case {
        std::vector<Poll> polls;
        int expected;
    };
    const Case cases[] = {
        {{{3, 0}, {3, 80}, {3, 90}, {4, 0}, {4, 50}, {5, 100}}, 90},
        {{{3, 80}, {3, 0}, {4, 10}, {5, 100}}, 80},
        {{{3, 97}, {5, 100}}, 97},  // phase 4 quicker than a poll
        {{{2, 0}, {4, 0}, {5, 100}}, -1},
        {{{3, 40}, {-3, 40}}, -1},                                              // phase 4 never began
        {{{3, 85}, {3, 85}, {3, 90}, {4, 0}, {5, 100}}, 85},                    // G erased, H refused at once
        {{{3, 85}, {3, 85}, {3, 90}, {3, 90}, {4, 0}, {5, 100}}, 90},           // H took its time: erased
        {{{3, 90}, {3, 90}, {3, 95}, {3, 95}, {3, 97}, {4, 0}, {5, 100}}, 95},  // J refused at once
    };
    OstranaLibrary lib = stand_in(scripted_state, scripted_progress, done_result);
    for (const auto& c : cases) {
        script = c.polls;
        at_poll = 0;
        SilentSink sink;
        cli::UpdateOutcome out = cli::run_update(lib, "loader.hex", "firmware.hex", sink, 0, 0);
        EXPECT_EQ(out.state, c.polls.back().state);
        EXPECT_EQ(out.erase_step_seen, c.expected) << "after " << c.polls.size() << " polls";
    }
}
