// What the simulated controller does wrong, and how slowly it answers.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct FaultPlan {
    bool no_a_echo = false;        // "A" never echoed (the ROM stays waiting)
    std::set<long> bad_echo_at;    // loader bytes (1-based) echoed bit-inverted
    std::set<long> no_echo_at;     // loader bytes (1-based) not echoed
    bool no_last_echo = false;     // the table's last byte not echoed
    long zero_echoes = 10;         // zero bytes the loader echoes
    long bad_id = 0;               // the first K "CS" get "C:0104"
    std::string refuse_erase;      // sector letters answered "ER"
    std::string silent_erase;      // sector letters never answered
    std::set<long> refuse_frame;   // SD frames (1-based) refused although the CRC is right
    std::set<long> bad_wd;         // WD commands (1-based) answered "ER"
    std::set<long> silent_wd;      // WD commands (1-based) never answered
    std::set<long> cut_reply;      // loader replies (1-based) cut to their first byte
    std::set<long> wrong_address;  // SA commands (1-based) repeated with the next address's digits
    bool short_replies = false;    // "OK\r" / "C:0105\r" instead of the full prompt
    double corrupt_rate = 0.0;     // probability of one flipped bit per byte sent
    std::uint32_t seed = 1;
    long die_after = 0;       // close the line after this many received bytes (0: never)
    std::string die_at_cmd;   // close the line when this decoded command arrives
    long reply_delay_ms = 0;  // every reply, echoes included, this late
    // How a loader's replies reach the host: the last byte this late; split after the first K
    // bytes, the rest this late (a USB adapter's packets); an unsolicited ">" this long after.
    long late_last_ms = 0;
    long split_at = 0;
    long split_ms = 0;
    long unsolicited_ms = 0;
    // One stray ">" this long after the reply to the erase of this sector (0: none).
    char stray_after_erase = 0;
    long stray_ms = 40;
    long erase_ms = 20;  // time an erase takes before "OK"
};
