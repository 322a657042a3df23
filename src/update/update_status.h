// How the parts of an update end, typed, and the one translation of them into the state and
// result codes that the host reads (include/ostrana.h).
#pragma once

namespace update {

// The four phases that send; the state code shows the one under way or the one that failed.
enum class Phase { loader, identify, erase, program };

// What a phase (or the reading of the images before it) ended with.
enum class Outcome {
    ok,
    image_refused,  // an image would fail the update (read before anything is sent)
    port_closed,
    no_a_echo,      // the ROM boot loader did not echo the opening "A"
    bad_echo,       // a loader byte other than the last came back wrong, or could not be written
    no_answer,      // identify or erase failed; such failures carry no result code
    block_refused,  // a data block was refused, or "WD" was not answered "OK"
    stopped,        // a stop by the host
    erase_ended,    // a sector from G to J did not answer its erase "OK", where that fails the update
    stray_bytes,    // bytes came from the loader where no reply was due (reply wait end)
    odd_reply,      // a reply unlike the loader's earlier ones of its kind (reply wait end)
    completed,      // the whole update (only as the job's end)
};

// One exchange with the far end: its answer was the one required, it was not, or what was to
// be answered could not be written (then no answer is waited for). A set-address reply that
// does not repeat the command but names no other address is unconfirmed: the block goes on.
// With the reply wait `end`: a byte waited where no reply was due (stray; nothing was sent), or
// the reply was unlike the loader's first of its kind (odd).
enum class Exchange { accepted, refused, write_failed, unconfirmed, stray, odd };

// How an update ends: in the completed state, in the failed state of its phase, or in the
// state of its phase (the port was not open at the start).
enum class Ending { completed, failed, in_phase };

int phase_state_code(Phase phase);   // the phase is under way
int failed_state_code(Phase phase);  // the phase failed
int completed_state_code();
int idle_state_code();  // no update has run
int ending_state_code(Phase phase, Ending ending);

int result_code(Outcome outcome);  // what the host reads from error()
int no_result_code();

}  // namespace update
