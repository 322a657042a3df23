// The library's process-wide objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/line.h"

namespace serial {
class CComPort;
}
class CUpdateJob;

// The g_ objects are the process's own: they stay in the global namespace their prefix names.

// Both live in storage that is never freed, so that a host thread calling in while the process
// exits (after the unload hook ran) finds them whole.
extern serial::CComPort* g_port;  // the one serial port
extern CUpdateJob* g_job;         // the one update job, bound to g_port
// Set by the unload hook: from then on nothing opens the port (nor, as the hook closes the
// activity for good, starts a worker or renews the port and the job).
extern std::atomic<bool> g_library_closing;
// 1 while the exercise is to go on: a view of the activity (activity/activity.h) for the exercise
// thread's test before each pass.
extern std::atomic<std::uint8_t> g_test_running;

// The line the exercise writes to, asked for at each write: g_port's at that moment
// (current_port_line). A test may put a wrapper of it in place while no worker runs.
extern serial::Line (*g_exercise_line)();

namespace api {

serial::Line current_port_line();

// Creates g_port and g_job (at load).
void create_globals();
// init_dll: creates them when they are missing, else makes the port and the job fresh (port
// closed, job as new); false, changing nothing, while a worker is at work.
bool renew_globals();
// Refuses every later start, stops both activities, waits until no worker runs the library's
// code and releases the port and what the job holds (at unload, and at process exit on POSIX).
// The objects themselves stay. On Windows no worker runs by then: each holds the module.
void destroy_globals();

// A stop by the host (the stop exports, close_comx, open_comx): both activities.
void stop_by_host();
// open_comx's stop of an update, taken before the port goes away so that the wait it cuts short
// reads as the stop. The exercise is stopped after the open, so its closing commands go out
// through the new port.
void stop_update_by_host();

}  // namespace api
