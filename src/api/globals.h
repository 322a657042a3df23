// The library's process-wide objects.
#pragma once

#include <atomic>
#include <cstdint>

class CComPort;
class CUpdateJob;

extern CComPort* g_port;     // the one serial port
extern CUpdateJob* g_job;    // the one update job, bound to g_port
extern std::atomic<std::uint8_t> g_test_running;  // 1 while the exercise is to go on

// 1 from start_test until the exercise thread has sent its closing commands.
extern std::atomic<bool> g_test_thread_active;

// Creates g_port and g_job (at load).
void create_globals();
// Stops both activities, waits until no worker uses the objects, releases the port and
// deletes both (at unload).
void destroy_globals();
// Closes the port at process exit, when the other threads are already gone and nothing
// may be waited for.
void release_port_at_exit();
// Clears both run flags: every stop export, open_comx and close_comx.
void clear_run_flags();
