// The fuzzers run the phases on the calling thread: no workers, and pauses take no time.
#include "platform/worker_thread.h"

bool start_worker(WorkerEntry, void*) { return false; }
int workers_alive() { return 0; }
bool wait_for_workers(int) { return true; }
bool leave_no_worker_inside(int) { return true; }
void pause_ms(int) {}
