// Names for the typed outcomes in the tests' failure messages (instead of "4-byte object").
#pragma once

#include <ostream>

#include "update/update_status.h"

namespace update {

inline void PrintTo(Outcome outcome, std::ostream* os) {
    static const char* const names[] = {"ok",        "image_refused", "port_closed", "no_a_echo", "bad_echo",
                                        "no_answer", "block_refused", "stopped",     "completed"};
    *os << "Outcome::" << names[static_cast<int>(outcome)];
}

inline void PrintTo(Exchange exchange, std::ostream* os) {
    static const char* const names[] = {"accepted", "refused", "write_failed", "unconfirmed"};
    *os << "Exchange::" << names[static_cast<int>(exchange)];
}

}  // namespace update
