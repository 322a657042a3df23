/*
 * Maps an update's typed phases, endings and outcomes to the integer codes the host reads, without
 * any state of its own. The state comes from the phase and the ending, the result from the outcome
 * alone, so a caller has to look up both.
 */
#include "update/update_status.h"

#include "ostrana.h"
#include "ostrana_vocabulary.h"

namespace update {

// The vocabulary's phases are these, and their states are the header's (checked there).
static_assert(static_cast<int>(Phase::program) + 1 == vocabulary::phase_count,
              "src/api/vocabulary.list and update::Phase disagree on the phases");

int phase_state_code(Phase phase) {
    switch (phase) {
    case Phase::loader: return OSTRANA_STATE_LOADER;
    case Phase::identify: return OSTRANA_STATE_IDENTIFY;
    case Phase::erase: return OSTRANA_STATE_ERASE;
    case Phase::program: return OSTRANA_STATE_PROGRAM;
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler's switch
    // warning can point out a new phase that lacks a case.
    return OSTRANA_STATE_LOADER;
}

int failed_state_code(Phase phase) {
    switch (phase) {
    case Phase::loader: return OSTRANA_STATE_LOADER_FAILED;
    case Phase::identify: return OSTRANA_STATE_IDENTIFY_FAILED;
    case Phase::erase: return OSTRANA_STATE_ERASE_FAILED;
    case Phase::program: return OSTRANA_STATE_PROGRAM_FAILED;
    }
    return OSTRANA_STATE_LOADER_FAILED;
}

int completed_state_code() { return OSTRANA_STATE_DONE; }
int idle_state_code() { return OSTRANA_STATE_IDLE; }

// The phase counts only for failed and in_phase: a closed port found at the start, in_phase with
// loader, gives the loader state rather than its failed one.
int ending_state_code(Phase phase, Ending ending) {
    switch (ending) {
    case Ending::completed: return completed_state_code();
    case Ending::failed: return failed_state_code(phase);
    case Ending::in_phase: return phase_state_code(phase);
    }
    // A value outside the enum reads as a failure, not as a finished update.
    return failed_state_code(phase);
}

int result_code(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok: return OSTRANA_RESULT_NONE;
    case Outcome::image_refused: return OSTRANA_RESULT_FILE;
    case Outcome::port_closed: return OSTRANA_RESULT_PORT;
    case Outcome::no_a_echo: return OSTRANA_RESULT_NO_A_ECHO;
    case Outcome::bad_echo: return OSTRANA_RESULT_BAD_ECHO;
    // Same code as ok, so the host can tell this failure only by the state.
    case Outcome::no_answer: return OSTRANA_RESULT_NONE;
    case Outcome::block_refused: return OSTRANA_RESULT_BLOCK;
    case Outcome::stopped: return OSTRANA_RESULT_STOPPED;
    case Outcome::erase_ended: return OSTRANA_RESULT_ERASE_ENDED;
    case Outcome::stray_bytes: return OSTRANA_RESULT_STRAY;
    case Outcome::odd_reply: return OSTRANA_RESULT_ODD_REPLY;
    case Outcome::completed: return OSTRANA_RESULT_DONE;
    }
    return OSTRANA_RESULT_NONE;
}

int no_result_code() { return OSTRANA_RESULT_NONE; }

}  // namespace update
