// Detached worker threads and pauses: the library's only use of the system's thread services.
#pragma once

using WorkerEntry = void (*)(void* arg);

// Starts entry(arg) on a detached thread. Returns false when no thread could be started.
bool start_worker(WorkerEntry entry, void* arg);

// Worker threads started and not yet out of entry().
int workers_alive();

// Waits up to timeout_ms until every worker has left entry() and, as far as the system lets
// the library know, its code too; true when none is left. The library's code may be unloaded
// after that.
bool wait_for_workers(int timeout_ms);

// Blocks the calling thread for ms milliseconds.
void pause_ms(int ms);
