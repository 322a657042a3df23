// What a UART reading at one rate makes of bytes sent at another: the simulator's model of a
// line whose two ends disagree on the baud rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes a receiver at read_baud takes from the 8N1 frames of `bytes`, sent back to back at
// sent_baud. Each frame is sampled in the middle of the receiver's bit times from the falling
// edge of its start bit; a start bit that is high at its middle is a glitch and is skipped, a
// stop bit that is low is a framing error and the byte is dropped. With equal rates the bytes
// come through unchanged.
std::vector<std::uint8_t> as_received(const std::uint8_t* bytes, std::size_t n, long sent_baud, long read_baud);
