/*
 * Puts a recording layer between each worker and its serial line. The context pointer of a
 * wrapping line tells which side is calling, inner picks the real line for it, and the write
 * wrapper takes a sequence number before and after the real write, then opens or extends the
 * calling thread's span under the mutex. Reads, purges and open checks pass straight through.
 */
#include "worker_writes.h"

#include <atomic>
#include <mutex>

#include "api/globals.h"
#include "serial/line.h"
#include "update/update_job.h"

namespace {

std::atomic<std::uint64_t> sequence{1};
std::mutex spans_mutex;
std::vector<WorkerSpan> spans;
thread_local long my_span = -1;  // fresh in every thread, even where a thread id is reused

struct Wrapped {
    bool update;
};
Wrapped update_side{true}, exercise_side{false};
serial::Line update_line;  // the job's own line

serial::Line inner(void* context) {
    return static_cast<Wrapped*>(context)->update ? update_line : api::current_port_line();
}

serial::WriteOutcome write(void* context, const unsigned char* bytes, int n) {
    std::uint64_t before = sequence.fetch_add(1);
    serial::WriteOutcome outcome = inner(context).write_all(bytes, n);
    std::uint64_t after = sequence.fetch_add(1);
    std::lock_guard<std::mutex> lock(spans_mutex);
    if (my_span < 0) {
        my_span = static_cast<long>(spans.size());
        spans.push_back({static_cast<Wrapped*>(context)->update, before, after});
    } else {
        // my_span is an index rather than a pointer, so it stays good when a push_back from
        // another thread moves the elements.
        spans[my_span].last = after;
    }
    return outcome;
}

int read(void* context, unsigned char* bytes, int n) { return inner(context).read_some(bytes, n); }
void purge(void* context) { inner(context).purge_both_ways(); }
bool is_open(void* context) { return inner(context).is_open(); }

serial::Line exercise_line() { return serial::Line{&exercise_side, write, read, purge, is_open}; }

}  // namespace

void record_worker_writes() {
    // The job's own line must be saved before it is replaced. Wrapping the same job twice would
    // save the wrapper itself, and inner would then lead back into write without end.
    update_line = g_job->line;
    g_job->line = serial::Line{&update_side, write, read, purge, is_open};
    g_exercise_line = exercise_line;
}

std::vector<WorkerSpan> worker_spans() {
    std::lock_guard<std::mutex> lock(spans_mutex);
    return spans;
}
