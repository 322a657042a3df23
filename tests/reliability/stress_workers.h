// The stress test's worker threads: the library's start_worker, workers_alive and pause_ms,
// with every worker's writes to the line recorded (the build wraps write()), so a test can tell
// whether two workers ever used the port at the same time. Pauses are a tenth of their length.
#pragma once

#include <cstdint>
#include <vector>

struct WorkerSpan {
    bool update;                // the update thread (else the exercise thread)
    std::uint64_t first, last;  // sequence numbers of its first and last write; 0, 0: none
};

// Spans of the workers that have ended.
std::vector<WorkerSpan> ended_worker_spans();
