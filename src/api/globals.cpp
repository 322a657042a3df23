#include "api/globals.h"

#include <new>

#include "activity/activity.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

serial::CComPort* g_port = nullptr;
CUpdateJob* g_job = nullptr;
std::atomic<bool> g_library_closing{false};
std::atomic<std::uint8_t> g_test_running{0};
serial::Line (*g_exercise_line)() = api::current_port_line;

namespace api {

serial::Line current_port_line() { return serial::port_line(*g_port); }

namespace {
// Every wait of a stopped worker ends within about a second; the exercise's closing commands on a
// stuck line take up to four write time-outs. Past this, the unload goes on waiting (POSIX).
constexpr int unload_patience_ms = 5000;
}  // namespace

namespace {
// Never destroyed: the exit-time hook runs while the host's other threads may still call in.
alignas(serial::CComPort) unsigned char port_storage[sizeof(serial::CComPort)];
alignas(CUpdateJob) unsigned char job_storage[sizeof(CUpdateJob)];
}  // namespace

void create_globals() {
    if (g_port) return;
    g_port = new (port_storage) serial::CComPort();
    g_job = new (job_storage) CUpdateJob(*g_port);
}

bool renew_globals() {
    if (!g_port) {
        create_globals();
        return true;
    }
    // A fresh port and job, but never under a worker's feet: the host stops it first.
    activity::Ticket renewal = activity::claim(activity::Kind::renewal);
    if (!renewal) return false;
    g_port->release();
    g_job->reset();
    activity::release(renewal);
    return true;
}

// The stop is recorded in the activity alone: a view cleared by a stop that found nothing at work
// could otherwise land on an activity started just after it. The job's run flag is the update's
// own; g_test_running only shows the stop.
void stop_update_by_host() { activity::stop(true, false); }

void stop_by_host() {
    activity::stop(true, true);
    g_test_running.store(0);
}

void destroy_globals() {
    g_library_closing.store(true);
    // From here every claim is refused: no start and no init_dll follows, however often a host
    // thread asks. A claim taken before is at work, or about to start its worker, and the stop
    // below reaches it.
    activity::close_for_good();
    if (!g_port) return;
    stop_by_host();
    // The exercise's closing commands go out through the port, so it stays open for them; any
    // other wait ends at once as the port closes, so an exit sits out no read time-out.
    if (activity::current() != activity::Kind::exercise) g_port->release();
    // The stopped activity ends (or a renewal by init_dll on a host thread finishes); with no
    // claim left none can start a worker, so the workers seen next are all there will be.
    while (!activity::idle()) platform::pause_ms(1);
    platform::leave_no_worker_inside(unload_patience_ms);
    g_port->release();
    g_job->reset();
}

}  // namespace api
