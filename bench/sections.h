// The benchmark's parts; each adds its rows to the table.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace bench {

struct Setup {
    std::string sim;        // ostrana-sim
    std::string echo_peer;  // ostrana-echo-peer
    std::string loader;     // loader image (ASCII hex)
    std::string firmware;   // a small firmware image (ASCII hex)
    std::string imagetool;  // tools/imagetool/ostrana_image.py
    ComLinkFolder* com = nullptr;
};

void image_reading(const Setup& s, std::vector<Row>& rows);
void echo_loop(const Setup& s, std::vector<Row>& rows);
void cpu_while_waiting(const Setup& s, std::vector<Row>& rows);
// slow_rows: also the 224 KiB image at 19200 and 9600 baud (about 7.5 minutes).
void compare(const Setup& s, std::vector<Row>& rows, bool slow_rows);
// Phase 1 through both behind a USB adapter's latency timer of 1, 4 and 16 ms.
void compare_latency(const Setup& s, std::vector<Row>& rows);
// The sample update against five loader reply shapes, the library in both reply waits: full
// beside the client with the same waits, end beside the client that reads each reply exactly;
// medians of several runs, side by side (about 4 minutes).
void compare_reply_wait(const Setup& s, std::vector<Row>& rows);
// The 224 KiB image in reply wait end beside the client that reads each reply exactly, the full
// prompt and "OK\r"; medians of 3 runs, side by side (about 4 minutes).
void compare_reply_wait_big(const Setup& s, std::vector<Row>& rows);
void stop_latency(const Setup& s, std::vector<Row>& rows);

}  // namespace bench
