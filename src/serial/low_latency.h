// The serial driver's low-latency mode: a USB adapter then hands each received byte over at once
// instead of holding it for its latency timer. Nothing on the wire changes.
#pragma once

namespace serial {

// Asks the driver of the open port fd for low latency. A driver that has no such mode, or
// refuses it (a pseudo-terminal, most on-board UARTs), leaves the port as it was: false.
bool low_latency_on(int fd);

// Puts back the setting low_latency_on found, before fd is closed; nothing when it changed none.
void low_latency_restore(int fd);

}  // namespace serial
