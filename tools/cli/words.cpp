/*
 * Turns the pair of final state and result code into a message, advice, tokens and an exit code.
 * The texts and codes come mostly from the vocabulary tables; the functions here decide which
 * entry wins when state, result and the host's own stall reason each have something to say. A
 * failed phase n is state -n, so phase_of serves running and failed states alike. The stall reason
 * is compared by its text, which separates a lost line from a controller that fell silent.
 */
#include "words.h"

#include "ostrana.h"
#include "ostrana_vocabulary.h"

namespace cli {

namespace {

// A text of the vocabulary with "{progress}" in it standing for a percentage.
std::string with_progress(const char* text, int progress) {
    std::string s = text;
    const std::string mark = "{progress}";
    // The search resumes where the number was put in; digits cannot contain the mark, so the loop
    // ends. With progress 40, "at {progress} %" becomes "at 40 %".
    for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at))
        s.replace(at, mark.size(), std::to_string(progress));
    return s;
}

}  // namespace

const char* phase_name(int state) {
    int phase = phase_of(state);
    // Phases count from 1 and the table from 0: states 3 and -3 both read entry 2.
    return phase == 0 ? "" : vocabulary::phase_names[phase - 1];
}

int phase_of(int state) {
    int p = state < 0 ? -state : state;
    return p >= 1 && p <= vocabulary::phase_count ? p : 0;
}

std::string state_words(int state) {
    if (const vocabulary::StateWords* s = vocabulary::state_entry(state)) return s->words;
    return "unknown state " + std::to_string(state);
}

std::string result_words(int result) {
    if (const vocabulary::ResultWords* r = vocabulary::result_entry(result)) return r->words;
    return "unknown result " + std::to_string(result);
}

// Callers must pass on exactly this text: any other non-empty reason is worded as a stall of the
// controller.
const char* const line_gone_reason = "the line went away";

bool is_final_state(int state) {
    // State 0 and the positive phase states mean the update is still running.
    return state == OSTRANA_STATE_DONE || (state < 0 && state >= -vocabulary::phase_count);
}

// The order of the tests decides: a stop, a closed port or a bad file is told by the result
// whatever the state, and only then does a failed phase get its own wording. State -3 with a stop
// gives "stopped by the host in phase 3 (-7)".
std::string final_message(int state, int result) {
    const std::string code = " (" + std::to_string(result) + ")";
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return "update complete";
    int phase = phase_of(state);
    if (result == OSTRANA_RESULT_STOPPED) {
        if (phase == 0) return "stopped by the host" + code;
        return "stopped by the host in phase " + std::to_string(phase) + code;
    }
    if (result == OSTRANA_RESULT_PORT) return "the port is not open" + code;
    // The images are read and checked before the first byte goes out: nothing was sent.
    if (result == OSTRANA_RESULT_FILE) return vocabulary::result_entry(result)->final_words + code;
    if (state < 0 && phase != 0) {
        std::string head = "phase " + std::to_string(phase) + " failed: ";
        // A phase can fail without a result code. The state's own text then says what went
        // unanswered, without a number; if that text is empty, the general wording below is used.
        if (result == OSTRANA_RESULT_NONE) {
            const char* unanswered = vocabulary::state_entry(state)->unanswered;
            if (*unanswered) return head + unanswered;
        }
        return head + result_words(result) + code;
    }
    // Pairs that fit no case above keep both numbers, so an unexpected combination can still be
    // identified.
    return "the update ended in state " + std::to_string(state) + " (" + state_words(state) + ") with result " +
           std::to_string(result) + " (" + result_words(result) + ")";
}

std::string final_message(int state, int result, const std::string& stall_reason) {
    // A stall reason needs a phase to name; without one the plain message is used.
    if (stall_reason.empty() || phase_of(state) == 0) return final_message(state, result);
    if (stall_reason == line_gone_reason)
        return std::string(line_gone_reason) + " during phase " + std::to_string(phase_of(state)) +
               " (adapter unplugged or the controller lost power?) (" +
               (result == OSTRANA_RESULT_STOPPED ? "stopped, " : "") + std::to_string(result) + ")";
    return "phase " + std::to_string(phase_of(state)) + " failed: " + stall_reason + " (stopped, " +
           std::to_string(result) + ")";
}

// One source of advice is chosen: a stall comes before the result's advice, and the state's advice
// counts only when there is no result code. The warning about an erased controller is added to
// whichever was chosen, or stands alone.
std::string advice_for(int state, int result, int progress, bool stalled) {
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return "";
    // once the erase began, the old firmware may be gone
    const bool erase_began = state == OSTRANA_STATE_ERASE_FAILED || state == OSTRANA_STATE_PROGRAM_FAILED;
    const std::string erased = "the controller may be left erased: reset it into its ROM boot mode and flash again";
    std::string advice;
    const vocabulary::ResultWords* r = vocabulary::result_entry(result);
    const vocabulary::StateWords* s = vocabulary::state_entry(state);
    if (stalled) {
        advice = "the controller stopped answering: check its power and the cable";
    } else if (r && *r->advice) {
        advice = with_progress(r->advice, progress);
    } else if (s && result == OSTRANA_RESULT_NONE) {
        advice = s->advice;
    }
    if (erase_began) advice += advice.empty() ? erased : "; " + erased;
    return advice;
}

// A lost line gets its own advice, since checking a controller that stopped answering would not
// bring back an unplugged adapter. Other reasons go to advice_for, where a non-empty one counts as
// a stall.
std::string advice_for_outcome(int state, int result, int progress, const std::string& stall_reason) {
    if (stall_reason != line_gone_reason) return advice_for(state, result, progress, !stall_reason.empty());
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return "";
    std::string advice =
        "the device went away: plug the adapter back in or power the controller, check the cable "
        "('ostrana ports' lists the serial devices), and flash again";
    if (state == OSTRANA_STATE_ERASE_FAILED || state == OSTRANA_STATE_PROGRAM_FAILED)
        advice += "; the controller may be left erased: reset it into its ROM boot mode first";
    return advice;
}

// An unlisted state gives a bare "unknown" without its number, unlike state_words.
std::string state_token(int state) {
    const vocabulary::StateWords* s = vocabulary::state_entry(state);
    return s ? s->token : "unknown";
}

std::string result_token(int result) {
    const vocabulary::ResultWords* r = vocabulary::result_entry(result);
    return r ? r->token : "unknown";
}

// The result's exit code comes first, then the state's. A watchdog stop skips the result's code:
// state -3 stopped with stalled set takes the code of state -3, while the same stop without it
// takes the stop's own code if the table has one.
int exit_code_for(int state, int result, bool stalled) {
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return exit_ok;
    // a stop by the watchdog counts as a failure of the phase it stopped
    const bool stopped_by_watchdog = result == OSTRANA_RESULT_STOPPED && stalled;
    const vocabulary::ResultWords* r = vocabulary::result_entry(result);
    if (r && r->exit_code != vocabulary::no_exit_code && !stopped_by_watchdog) return r->exit_code;
    const vocabulary::StateWords* s = vocabulary::state_entry(state);
    if (s && s->exit_code != vocabulary::no_exit_code) return s->exit_code;
    return exit_library;  // an outcome the library should not report
}

// Adds a plain "s" for every count but 1, zero included, so the noun must form its plural that
// way.
std::string counted(unsigned long long n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

const char* exit_code_help() {
    // Built at the first call and never changed afterwards, which keeps the returned pointer valid
    // for later use.
    static const std::string help = [] {
        std::string text = "Exit codes:\n";
        for (const vocabulary::ExitCodeWords& e : vocabulary::exit_codes)
            text += "  " + std::to_string(e.code) + "  " + e.help + "\n";
        return text +
               "A stop by the watchdog (--answer-timeout) exits with the code of the phase it stopped.\n"
               "Several ports: 0 when every port succeeded, else the code of the first port, in the\n"
               "order given, that did not.\n";
    }();
    return help.c_str();
}

}  // namespace cli
