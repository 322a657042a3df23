#include "update_run.h"

#include <chrono>

#include "interrupt.h"
#include "words.h"

namespace cli {

UpdateOutcome run_update(OstranaLibrary& lib, const std::string& loader, const std::string& firmware,
                         ProgressSink& progress, int poll_ms) {
    UpdateOutcome out;
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (lib.start_update(loader.c_str(), firmware.c_str()) != 0) return out;
    out.started = true;
    bool stop_sent = false;
    int shown = 0;
    for (;;) {
        int state = lib.update_state();
        if (is_final_state(state)) {
            out.state = state;
            break;
        }
        // a phase shorter than the poll interval still gets its line: the phases run in order
        for (int skipped = shown + 1; shown > 0 && skipped < state; ++skipped) progress.update(skipped, 100, elapsed());
        if (state > 0) shown = state;
        progress.update(state, lib.update_progress(), elapsed());
        if (interrupted() && !stop_sent) {
            // the update ends at its next check, in the phase it is in
            lib.stop_update();
            stop_sent = true;
            progress.note("stopping the update ...");
        }
        sleep_ms(poll_ms);
    }
    out.result = lib.error();  // read once: error() clears it
    out.seconds = elapsed();
    progress.finish(out.state, out.result, out.seconds);
    return out;
}

}  // namespace cli
