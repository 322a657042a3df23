#include "words.h"

#include "ostrana.h"

namespace cli {

const char* phase_name(int state) {
    switch (phase_of(state)) {
    case 1: return "loader";
    case 2: return "identify";
    case 3: return "erase";
    case 4: return "program";
    default: return "";
    }
}

int phase_of(int state) {
    int p = state < 0 ? -state : state;
    return p >= 1 && p <= 4 ? p : 0;
}

std::string state_words(int state) {
    switch (state) {
    case OSTRANA_STATE_IDLE: return "idle: no update has run";
    case OSTRANA_STATE_LOADER: return "phase 1: sending the loader to the ROM boot loader";
    case OSTRANA_STATE_IDENTIFY: return "phase 2: identifying the loader";
    case OSTRANA_STATE_ERASE: return "phase 3: erasing the flash sectors";
    case OSTRANA_STATE_PROGRAM: return "phase 4: programming the firmware";
    case OSTRANA_STATE_DONE: return "the update is complete";
    case OSTRANA_STATE_LOADER_FAILED: return "phase 1 failed: the loader did not get through";
    case OSTRANA_STATE_IDENTIFY_FAILED: return "phase 2 failed: the loader was not identified";
    case OSTRANA_STATE_ERASE_FAILED: return "phase 3 failed: the flash was not erased";
    case OSTRANA_STATE_PROGRAM_FAILED: return "phase 4 failed: the firmware was not programmed";
    default: return "unknown state " + std::to_string(state);
    }
}

std::string result_words(int result) {
    switch (result) {
    case OSTRANA_RESULT_DONE: return "the update completed";
    case OSTRANA_RESULT_NONE: return "no result";
    case OSTRANA_RESULT_FILE: return "an image was refused before anything was sent";
    case OSTRANA_RESULT_PORT: return "the port is not open";
    case OSTRANA_RESULT_NO_A_ECHO: return "the ROM boot loader did not echo the opening \"A\"";
    case OSTRANA_RESULT_BAD_ECHO: return "a loader byte came back wrong";
    case OSTRANA_RESULT_BLOCK: return "a data block was refused, or \"WD\" was not answered \"OK\"";
    case OSTRANA_RESULT_STOPPED: return "stopped by the host";
    default: return "unknown result " + std::to_string(result);
    }
}

const char* const line_gone_reason = "the line went away";

bool is_final_state(int state) { return state == OSTRANA_STATE_DONE || (state < 0 && state >= -4); }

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
    if (result == OSTRANA_RESULT_FILE)
        return "an image was refused before anything was sent: it cannot be opened or is not a whole image" + code;
    if (state < 0 && phase != 0) {
        std::string head = "phase " + std::to_string(phase) + " failed: ";
        if (result == OSTRANA_RESULT_NONE) {
            if (state == OSTRANA_STATE_IDENTIFY_FAILED)
                return head + "the loader did not identify itself as \"C:0105\" in 5 tries";
            if (state == OSTRANA_STATE_ERASE_FAILED)
                return head + "the erase of a flash sector was not answered \"OK\"";
        }
        return head + result_words(result) + code;
    }
    return "the update ended in state " + std::to_string(state) + " (" + state_words(state) + ") with result " +
           std::to_string(result) + " (" + result_words(result) + ")";
}

std::string final_message(int state, int result, const std::string& stall_reason) {
    if (stall_reason.empty() || phase_of(state) == 0) return final_message(state, result);
    if (stall_reason == line_gone_reason)
        return std::string(line_gone_reason) + " during phase " + std::to_string(phase_of(state)) +
               " (adapter unplugged or the controller lost power?) (" +
               (result == OSTRANA_RESULT_STOPPED ? "stopped, " : "") + std::to_string(result) + ")";
    return "phase " + std::to_string(phase_of(state)) + " failed: " + stall_reason + " (stopped, " +
           std::to_string(result) + ")";
}

std::string advice_for(int state, int result, int progress, bool stalled) {
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return "";
    // once the erase began, the old firmware may be gone
    const bool erase_began = state == OSTRANA_STATE_ERASE_FAILED || state == OSTRANA_STATE_PROGRAM_FAILED;
    const std::string erased = "the controller may be left erased: reset it into its ROM boot mode and flash again";
    std::string advice;
    if (stalled) {
        advice = "the controller stopped answering: check its power and the cable";
    } else if (result == OSTRANA_RESULT_NO_A_ECHO) {
        advice =
            "no echo of \"A\": is the controller in its ROM boot mode, is this the right port, and does "
            "the line rate match (--baud)?";
    } else if (result == OSTRANA_RESULT_BAD_ECHO) {
        advice =
            "an echo came back wrong: line noise or a wrong line rate; check the cable, try --baud 9600, "
            "and flash again";
    } else if (result == OSTRANA_RESULT_BLOCK) {
        advice = "the loader refused a data frame or a write at " + std::to_string(progress) +
                 " % of the firmware; if it repeats there, the image may not fit the device's memory";
    } else if (result == OSTRANA_RESULT_FILE) {
        advice = "the controller was not touched; 'ostrana check LOADER FIRMWARE' names the file and why";
    } else if (result == OSTRANA_RESULT_PORT) {
        advice = "the port went away: check the cable or adapter ('ostrana ports' lists the serial devices)";
    } else if (state == OSTRANA_STATE_IDENTIFY_FAILED && result == OSTRANA_RESULT_NONE) {
        advice =
            "the loader did not identify itself: is LOADER the loader image for this controller, and does "
            "the line rate match?";
    } else if (state == OSTRANA_STATE_ERASE_FAILED && result == OSTRANA_RESULT_NONE) {
        advice = "a flash sector refused its erase: the flash may be protected or worn";
    }
    if (erase_began) advice += advice.empty() ? erased : "; " + erased;
    return advice;
}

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

std::string state_word(int state) {
    switch (state) {
    case OSTRANA_STATE_IDLE: return "idle";
    case OSTRANA_STATE_DONE: return "complete";
    default: break;
    }
    if (phase_of(state) == 0) return "unknown";
    return std::string(phase_name(state)) + (state < 0 ? " failed" : "");
}

std::string result_word(int result) {
    switch (result) {
    case OSTRANA_RESULT_DONE: return "completed";
    case OSTRANA_RESULT_NONE: return "none";
    case OSTRANA_RESULT_FILE: return "image file";
    case OSTRANA_RESULT_PORT: return "port not open";
    case OSTRANA_RESULT_NO_A_ECHO: return "no echo of A";
    case OSTRANA_RESULT_BAD_ECHO: return "bad echo";
    case OSTRANA_RESULT_BLOCK: return "block refused";
    case OSTRANA_RESULT_STOPPED: return "stopped";
    default: return "unknown";
    }
}

int exit_code_for(int state, int result, bool stalled) {
    if (state == OSTRANA_STATE_DONE && result == OSTRANA_RESULT_DONE) return exit_ok;
    if (result == OSTRANA_RESULT_STOPPED && !stalled) return exit_stopped;
    if (result == OSTRANA_RESULT_FILE) return exit_file;
    if (result == OSTRANA_RESULT_PORT) return exit_library;
    switch (state) {
    case OSTRANA_STATE_LOADER_FAILED: return exit_phase1;
    case OSTRANA_STATE_IDENTIFY_FAILED: return exit_phase2;
    case OSTRANA_STATE_ERASE_FAILED: return exit_phase3;
    case OSTRANA_STATE_PROGRAM_FAILED: return exit_phase4;
    default: return exit_library;  // an outcome the library should not report
    }
}

std::string counted(unsigned long long n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

const char* exit_code_help() {
    return "Exit codes:\n"
           "  0  success\n"
           "  1  bad usage\n"
           "  2  the library cannot be loaded, or the port cannot be opened\n"
           "  3  an image file is missing or not a whole image\n"
           "  4  phase 1 failed (loader download)\n"
           "  5  phase 2 failed (identify)\n"
           "  6  phase 3 failed (erase)\n"
           "  7  phase 4 failed (program)\n"
           "  8  stopped by the host (Ctrl-C)\n"
           "A stop by the watchdog (--answer-timeout) exits with the code of the phase it stopped.\n"
           "Several ports: 0 when every port succeeded, else the code of the first port, in the\n"
           "order given, that did not.\n";
}

}  // namespace cli
