#include "update_run.h"

#include "args.h"
#include "interrupt.h"
#include "platform/monotonic.h"
#include "watchdog.h"
#include "words.h"

namespace cli {

namespace {

// Once the update ended: its result, and whether a stall or the line's going away is to blame.
// taken: a result read while the state still showed phase 1.
void settle_result(UpdateOutcome& out, OstranaLibrary& lib, int taken, const std::function<bool()>& line_gone) {
    out.result = lib.error();  // read once: error() clears it
    if (out.result == OSTRANA_RESULT_NONE) out.result = taken;
    if (out.result != -7 && out.stall_reason != line_gone_reason)
        out.stall_reason.clear();  // the answer came after all
    // a failure of a line that is gone is the line's, whatever the phase made of it
    if (out.state != OSTRANA_STATE_DONE && !interrupted() && line_gone && line_gone())
        out.stall_reason = line_gone_reason;
}

}  // namespace

UpdateOutcome run_update(OstranaLibrary& lib, const std::string& loader, const std::string& firmware,
                         ProgressSink& progress, double answer_timeout, int poll_ms,
                         const std::function<bool()>& line_gone, const StepPlan& plan) {
    UpdateOutcome out;
    const double t0 = platform::monotonic_seconds();
    auto elapsed = [&]() { return platform::monotonic_seconds() - t0; };
    if (lib.start_update(loader.c_str(), firmware.c_str()) != 0) return out;
    out.started = true;
    StallWatch watch(answer_timeout, plan);
    bool stop_sent = false;
    int shown = 0;
    double line_looked = -1;
    int taken = OSTRANA_RESULT_NONE;  // a result read while the state still showed phase 1
    // The erase's steps only rise: the highest seen, so that phase 4's reset to 0, read with the
    // state of phase 3 just before it changed, does not count. A step that stood through two polls
    // took its time, as an erase does; a step seen once may be a refusal, which comes at once, so
    // the highest step that stood counts when there is one.
    int erase_step = -1;
    int erase_step_stood = -1;
    int last_erase_percent = -1;
    auto phase_4_began = [&] {
        if (out.erase_step_seen < 0) out.erase_step_seen = erase_step_stood >= 0 ? erase_step_stood : erase_step;
    };
    auto stop = [&](const std::string& note) {
        lib.stop_update();
        stop_sent = true;
        progress.note(note);
    };
    for (;;) {
        int state = lib.update_state();
        if (is_final_state(state)) {
            out.state = state;
            // the progress stands where the update ended: a refusal between two polls counts there
            out.progress = lib.update_progress();
            if (state == OSTRANA_STATE_DONE || state == OSTRANA_STATE_PROGRAM_FAILED) phase_4_began();
            break;
        }
        // the port closed before the start: state 1 stays, and the result says so
        if (state == OSTRANA_STATE_LOADER && taken == OSTRANA_RESULT_NONE) taken = lib.error();
        if (state == OSTRANA_STATE_LOADER && taken == OSTRANA_RESULT_PORT) {
            out.state = state;
            out.progress = lib.update_progress();
            break;
        }
        int percent = lib.update_progress();
        // a phase shorter than the poll interval still gets its line: the phases run in order
        for (int skipped = shown + 1; shown > 0 && skipped < state; ++skipped) progress.update(skipped, 100, elapsed());
        if (state > 0) shown = state;
        out.progress = percent;
        if (state == OSTRANA_STATE_ERASE) {
            if (percent > erase_step) erase_step = percent;
            if (percent == last_erase_percent && percent > erase_step_stood) erase_step_stood = percent;
            last_erase_percent = percent;
        }
        if (state == OSTRANA_STATE_PROGRAM) phase_4_began();
        progress.update(state, percent, elapsed());
        if (!stop_sent && watch.observe(state, percent, elapsed())) {
            out.stall_reason = watch.reason();
            stop(out.stall_reason + ": stopping the update ...");
        }
        const bool look_at_line = line_gone && elapsed() - line_looked >= 0.25;  // a few looks a second
        if (look_at_line) line_looked = elapsed();
        if (!stop_sent && look_at_line && line_gone()) {
            out.stall_reason = line_gone_reason;
            stop(out.stall_reason + ": stopping the update ...");
        }
        // the update ends at its next check, in the phase it is in
        if (interrupted() && !stop_sent) stop("stopping the update ...");
        sleep_ms(poll_ms);
    }
    settle_result(out, lib, taken, line_gone);
    out.seconds = elapsed();
    out.early_end_passes = erase_early_end_passes();
    progress.finish(out);
    return out;
}

}  // namespace cli
