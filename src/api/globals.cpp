#include "api/globals.h"

#include <new>

#include "activity/activity.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

CComPort* g_port = nullptr;
CUpdateJob* g_job = nullptr;
std::atomic<bool> g_library_closing{false};
std::atomic<std::uint8_t> g_test_running{0};
Line (*g_exercise_line)() = current_port_line;

Line current_port_line() { return port_line(*g_port); }

namespace {
// Every wait of a stopped worker ends within about a second; the exercise's closing commands on a
// stuck line take up to four write time-outs.
constexpr int unload_patience_ms = 5000;
}  // namespace

namespace {
// Never destroyed: the exit-time hook runs while the host's other threads may still call in.
alignas(CComPort) unsigned char port_storage[sizeof(CComPort)];
alignas(CUpdateJob) unsigned char job_storage[sizeof(CUpdateJob)];
}  // namespace

void create_globals() {
    if (g_port) return;
    g_port = new (port_storage) CComPort();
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
    if (!g_port) return;
    // Taken for good once no worker is left, so that no start, and no init_dll, follows the
    // unload; a start that slipped in meanwhile is stopped in its turn.
    while (!activity::claim(activity::Kind::renewal)) {
        stop_by_host();
        // The exercise's closing commands go out through the port, so it stays open for them;
        // any other wait ends at once as the port closes, so an exit sits out no read time-out.
        if (activity::current() != activity::Kind::exercise) g_port->release();
        if (!leave_no_worker_inside(unload_patience_ms)) {
            // A worker had to be ended where it stood: what it held (a transfer on the port) is
            // never given back, so the port is closed without waiting and the job is left.
            g_port->abandon();
            return;
        }
        pause_ms(1);
    }
    // one that released its claim may still be leaving; one ended there holds what it held for good
    if (!leave_no_worker_inside(unload_patience_ms)) {
        g_port->abandon();
        return;
    }
    g_port->release();
    g_job->reset();
}

void abandon_port_at_exit() {
    if (g_port) g_port->abandon();
}
