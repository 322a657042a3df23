// Detached worker threads and pauses: the library's only use of the system's thread services.
#pragma once

using WorkerEntry = void (*)(void* arg);

// Starts entry(arg) on a detached thread. Returns false when no thread could be started.
bool start_worker(WorkerEntry entry, void* arg);

// Worker threads started and not yet out of entry(). The library's code must stay
// loaded while this is above zero.
int workers_alive();

// Blocks the calling thread for ms milliseconds.
void pause_ms(int ms);
