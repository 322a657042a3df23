// The workers' writes, as the stress test sees them: the update's line and the exercise's are
// wrapped so that every write gets sequence numbers before and after it and each worker thread
// keeps the span from its first write to its last, so that a test can tell whether two workers
// ever used the port at the same time.
#pragma once

#include <cstdint>
#include <vector>

struct WorkerSpan {
    bool update;                // the update thread (else the exercise thread)
    std::uint64_t first, last;  // sequence numbers before its first write and after its last
};

// Wraps g_job's line and the exercise's line; called while no worker runs.
void record_worker_writes();

// One span per worker thread that wrote.
std::vector<WorkerSpan> worker_spans();
