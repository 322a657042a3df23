// Update states and result codes in words, and the exit code of each outcome.
#pragma once

#include <string>

#include "ostrana_vocabulary.h"

namespace cli {

// Exit codes of the ostrana command (their values and help lines: src/api/vocabulary.list); plain
// ints, as main and every subcommand return them to the system.
constexpr int exit_ok = vocabulary::exit_ok;
constexpr int exit_usage = vocabulary::exit_usage;
constexpr int exit_library = vocabulary::exit_library;  // the library cannot be loaded, or a port cannot be opened
constexpr int exit_file = vocabulary::exit_file;        // an image file is missing or not a whole image
constexpr int exit_phase1 = vocabulary::exit_phase1;
constexpr int exit_phase2 = vocabulary::exit_phase2;
constexpr int exit_phase3 = vocabulary::exit_phase3;
constexpr int exit_phase4 = vocabulary::exit_phase4;
constexpr int exit_stopped = vocabulary::exit_stopped;

// "loader", "identify", "erase", "program" for states 1..4 and -1..-4; "" otherwise.
const char* phase_name(int state);
// The phase a state belongs to (1..4), or 0.
int phase_of(int state);
// A state in words, e.g. "phase 3: erasing the flash sectors".
std::string state_words(int state);
// A result code in words, e.g. "a loader byte came back wrong".
std::string result_words(int result);
// True once the update has reached its final state (done or failed).
bool is_final_state(int state);
// The host's reason when the update's device went away (adapter pulled, power lost).
extern const char* const line_gone_reason;
// One line for the final state and result, e.g. "phase 1 failed: a loader byte came back wrong (-5)".
std::string final_message(int state, int result);
// The same when the host's watchdog stopped the update: "phase 3 failed: no answer to the
// erase of sector C for 60 s (stopped, -7)"; with line_gone_reason: "the line went away during
// phase 3 (adapter unplugged or the controller lost power?) (-7)".
std::string final_message(int state, int result, const std::string& stall_reason);
// The exit code for that outcome; a watchdog stop counts as a failure of its phase.
int exit_code_for(int state, int result, bool stalled = false);
// One line of advice for a failed outcome ("" for a success). progress is the last percentage
// seen before the end (phase 4: of the firmware's data bytes).
// stall_reason: the host's reason it stopped the update ("" when it did not).
std::string advice_for(int state, int result, int progress, bool stalled = false);
std::string advice_for_outcome(int state, int result, int progress, const std::string& stall_reason);
// Short words of a state and a result for machine output: "erase", "erase failed", "complete";
// "no echo of A", "bad echo", ...
std::string state_token(int state);
std::string result_token(int result);
// A count and its noun, singular for one: "1 byte", "2 bytes", "0 blocks".
std::string counted(unsigned long long n, const std::string& noun);
// The exit-code table for --help texts.
const char* exit_code_help();

}  // namespace cli
