// Worker threads and pauses: the library's only use of the system's thread services.
#pragma once

using WorkerEntry = void (*)(void* arg);

// Starts entry(arg) on a thread of its own that no caller waits for; the library keeps hold of it
// (POSIX: joinable, joined once it ended; Windows: its handle) so that an unload can make sure it
// left the library's code. Returns once the thread runs the library's code
// (Windows: a thread that could not begin, as under the loader lock, is ended and false is
// returned). Returns false when no thread could be started.
bool start_worker(WorkerEntry entry, void* arg);

// Worker threads started and not yet out of entry().
int workers_alive();

// Joins (POSIX) the workers that have ended since this was last asked: cheap when none has.
// Called by the exports a host polls, so that an ended worker is not left unjoined until the
// next start.
void reap_ended_workers();

// Waits up to timeout_ms until every worker has left entry() and, as far as the system lets
// the library know, its code too; true when none is left. The library's code may be unloaded
// after that.
bool wait_for_workers(int timeout_ms);

// At unload, after a stop: returns once no worker runs the library's code, so that the code can
// be unmapped. Waits up to patience_ms for the workers to leave; one still inside then is waited
// for on (POSIX: each of a stopped worker's waits ends) or, where the unload holds the system's
// loader lock (Windows), ended where it stands. True when every worker left by itself; false when
// one was ended, and what it held (a transfer on the port) is never given back.
bool leave_no_worker_inside(int patience_ms);

// Blocks the calling thread for ms milliseconds.
void pause_ms(int ms);
