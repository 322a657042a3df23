#include "update_run.h"

#include "interrupt.h"
#include "platform/monotonic.h"
#include "watchdog.h"
#include "words.h"

namespace cli {

UpdateOutcome run_update(OstranaLibrary& lib, const std::string& loader, const std::string& firmware,
                         ProgressSink& progress, double answer_timeout, int poll_ms) {
    UpdateOutcome out;
    const double t0 = monotonic_seconds();
    auto elapsed = [&]() { return monotonic_seconds() - t0; };
    if (lib.start_update(loader.c_str(), firmware.c_str()) != 0) return out;
    out.started = true;
    StallWatch watch(answer_timeout);
    bool stop_sent = false;
    int shown = 0;
    for (;;) {
        int state = lib.update_state();
        if (is_final_state(state)) {
            out.state = state;
            break;
        }
        int percent = lib.update_progress();
        // a phase shorter than the poll interval still gets its line: the phases run in order
        for (int skipped = shown + 1; shown > 0 && skipped < state; ++skipped) progress.update(skipped, 100, elapsed());
        if (state > 0) shown = state;
        out.progress = percent;
        progress.update(state, percent, elapsed());
        if (!stop_sent && watch.observe(state, percent, elapsed())) {
            out.stall_reason = watch.reason();
            lib.stop_update();
            stop_sent = true;
            progress.note(out.stall_reason + ": stopping the update ...");
        }
        if (interrupted() && !stop_sent) {
            // the update ends at its next check, in the phase it is in
            lib.stop_update();
            stop_sent = true;
            progress.note("stopping the update ...");
        }
        sleep_ms(poll_ms);
    }
    out.result = lib.error();                        // read once: error() clears it
    if (out.result != -7) out.stall_reason.clear();  // the answer came after all
    out.seconds = elapsed();
    FinalReport report;
    report.state = out.state;
    report.result = out.result;
    report.seconds = out.seconds;
    report.stall_reason = out.stall_reason;
    report.progress = out.progress;
    progress.finish(report);
    return out;
}

}  // namespace cli
