/*
 * Runs one port's update from connection to exit code. flash_port() starts the relay if asked,
 * connects a session to the device or to the relay's end, lets run_update() poll the update, then
 * closes both and hands the outcome to tell_outcome(). Failures on the way there go through
 * fail_before_update(), so with --json a final object is printed for them too.
 */
#include "flash_port.h"

#include <cstdio>

#include "args.h"
#include "erase_end.h"
#include "flash_report.h"
#include "line_presence.h"
#include "port_list.h"
#include "port_problem.h"
#include "port_spec.h"
#include "session.h"
#include "update_run.h"
#include "wire_trace.h"
#include "words.h"

namespace cli {

namespace {

// The final JSON object's fields that say what was sent where, and how it ended.
FlashResult result_for(const FlashOptions& options, const std::string& port, int code, const std::string& message) {
    // The outcome and advice keep their defaults; the callers fill in what they know.
    FlashResult r;
    r.port = port;
    r.loader = options.loader;
    r.firmware = options.firmware;
    r.loader_digest = options.loader_digest;
    r.firmware_digest = options.firmware_digest;
    r.exit_code = code;
    r.message = message;
    return r;
}

// What the display tells before the update (not with -q or --report): the images, and with -v
// the device, the library and the watchdog.
void note_setup(const PortFlash& job, ProgressSink& progress, const std::string& device, bool relayed,
                const std::string& relay, const std::string& library_path) {
    const FlashOptions& options = job.options;
    const std::string& label = job.port.label;
    // Quiet holds back the image lines only: with -v the lines further down are still passed to
    // progress, unless the style is report.
    const bool chatty = job.style != ProgressStyle::report && job.style != ProgressStyle::quiet;
    if (chatty) {
        progress.note("flashing " + label + ": loader " + options.loader + ", firmware " + options.firmware);
        progress.note(image_identity("loader", options.loader, options.loader_digest));
        progress.note(image_identity("firmware", options.firmware, options.firmware_digest));
    }
    if (options.verbose && job.style != ProgressStyle::report) {
        progress.note("device " + device + " (" + resolved_path(device) + ")" +
                      (relayed ? ", relayed through " + relay + " into " + job.trace_file : ""));
        progress.note("library " + library_path);
        // Zero or less means off. The cast drops a fraction, so 7.9 is told as 7 s.
        progress.note(options.answer_timeout > 0
                          ? "watchdog: stops after " + std::to_string(static_cast<long>(options.answer_timeout)) +
                                " s without an answer"
                          : "watchdog: off (waits for ever)");
    }
}

// The update's end told: the final JSON object, or a line of advice on a failure; its exit code.
int tell_outcome(const PortFlash& job, const UpdateOutcome& outcome) {
    // A line that went away counts as a stall here too, since it also comes as a stall reason.
    const bool stalled = !outcome.stall_reason.empty();
    const int code = exit_code_for(outcome.state, outcome.result, stalled);
    const std::string advice = advice_for_outcome(outcome.state, outcome.result, outcome.progress,
                                                  outcome.stall_reason);
    if (job.options.json) {
        // outcome_message() rather than the bare final message, so that the text names the sector
        // where the erase ended, if known.
        FlashResult r = result_for(job.options, job.port.label, code, outcome_message(outcome));
        r.outcome = outcome;
        r.advice = advice;
        print_json(flash_result_json(r));
    } else if (!advice.empty() && job.style != ProgressStyle::report) {
        // With --json the advice is a field of the object instead; in report style it is not
        // printed here.
        std::fprintf(stderr, "ostrana %s: what to do: %s\n", job.command, advice.c_str());
    }
    return code;
}

}  // namespace

int fail_before_update(const char* cmd, const FlashOptions& options, const std::string& port, int result,
                       const std::string& text, int code) {
    if (options.json) {
        FlashResult r = result_for(options, port, code, text);
        r.outcome.result = result;
        // No update ran to set this flag, and the object's "no_sectors_g_j" is taken from it.
        r.outcome.early_end_passes = erase_early_end_passes();
        print_json(flash_result_json(r));
    }
    return fail(cmd, text, code);
}

int flash_port(const PortFlash& job) {
    const FlashOptions& options = job.options;
    const std::string& label = job.port.label;
    auto fail_early = [&](int result, const std::string& text, int code) {
        return fail_before_update(job.command, options, label, result, text, code);
    };
    // the device itself (with --trace: the one the relay holds), looked at by the system
    const std::string device = device_path(job.port);
    // Only this copy is pointed at the relay; the label, messages and line check keep to the port
    // the user named.
    PortSpec reached = job.port;
    std::string why;
    WireTrace trace;
    if (!job.trace_file.empty()) {
        // the library opens our pseudo-terminal; the relay opens the device
        std::string slave;
        // Must come before connect(), which needs the pseudo-terminal's path that start() puts in
        // slave.
        if (!trace.start(device, job.trace_file, slave, why)) return fail_early(-2, "--trace: " + why, exit_library);
        reached.device = slave;
    }
    // Declared after trace, so on an early return the session is destroyed before the relay it
    // talks through.
    Session session;
    // With the library loaded the port is to blame, hence -2; otherwise the library itself failed
    // to load, hence 0. Both end with exit_library.
    if (!session.connect(reached, options.library, options.baud, why))
        return fail_early(session.loaded() ? -2 : 0, why, exit_library);

    auto progress = make_progress(job.style, job.images.totals, "", label);
    note_setup(job, *progress, device, trace.running(), reached.device, session.library_path);
    // Returns when polling is over. The callback asks about device, not reached.device, which with
    // --trace is the relay's pseudo-terminal and not the hardware.
    UpdateOutcome outcome = run_update(
        session.lib, options.loader, options.firmware, *progress, options.answer_timeout, 50,
        [&device] { return line_went_away(device); }, job.images.plan);
    // Session first, then relay: the library's end is closed while the relay still serves it.
    session.close();
    trace.stop();
    // Tested after the clean-up, so a refused start closes the session and relay as well.
    if (!outcome.started)
        return fail_early(0, "the library refused to start the update (an update or the exercise is at work)",
                          exit_library);
    return tell_outcome(job, outcome);
}

}  // namespace cli
