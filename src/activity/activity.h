// Who is at work in the library: nobody, an update, the exercise, or init_dll renewing the port
// and the job. One word, moved only by compare-exchange:
//   idle -> updating | exercising | renewing -> (stopped by the host) -> (winding down) -> idle
// Every start, both workers, the stops, init_dll and the unload decide from it; the run flags
// (g_test_running, the job's running) are only views of it for the code that polls them.
#pragma once

#include <cstdint>

namespace activity {

enum class Kind : std::uint32_t { none = 0, update = 1, exercise = 2, renewal = 3 };

// A claim on the activity, held by whoever started it; 0 is no claim (a job run directly by a
// test), for which nothing is ever stopped.
using Ticket = std::uint32_t;

// idle -> kind; 0 when something else is at work. An update that has decided its end and is
// writing its last words counts as ended: the claim waits the few instructions until it is idle.
Ticket claim(Kind kind);
// The holder is done: back to idle. Nothing of the activity's is touched after this.
void release(Ticket ticket);

// The library is leaving: from now on every claim is refused, so no start and no renewal
// follows; the claim at work, if any, goes on until its holder releases it.
void close_for_good();

// The host's stop: marks the activity at work as stopped, if it is of one of the kinds given and
// has not decided its end yet. Returns whether it marked one.
bool stop(bool update, bool exercise);
// True once a stop by the host reached this claim.
bool stopped(Ticket ticket);
// The update decides its end: no stop can reach it afterwards. Returns whether a stop came first.
bool wind_down(Ticket ticket);

Kind current();
inline bool idle() { return current() == Kind::none; }

}  // namespace activity
