// Worker threads and pauses: the library's only use of the system's thread services.
#pragma once

namespace platform {

using WorkerEntry = void (*)(void* arg);

// Starts entry(arg) on a thread of its own that no caller waits for, so that an unload can make
// sure it left the library's code: POSIX keeps it joinable and joins it once it ended; on
// Windows it holds a reference on the module until the system ends it, so the library stays
// loaded under it. Returns false when no thread could be started.
bool start_worker(WorkerEntry entry, void* arg);

// Joins (POSIX) the workers that have ended since this was last asked: cheap when none has.
// Called by the exports a host polls, so that an ended worker is not left unjoined until the
// next start.
void reap_ended_workers();

// At unload, after a stop and once no claim is left (so no worker can start): returns once no
// worker runs the library's code, so that the code can be unmapped. POSIX waits for the workers
// to return and joins them (each of a stopped worker's waits ends; past patience_ms it waits
// on); on Windows none runs by then (each holds the module) and it returns at once.
void leave_no_worker_inside(int patience_ms);

// Blocks the calling thread for ms milliseconds.
void pause_ms(int ms);

}  // namespace platform
