#include "api/globals.h"

#include <new>

#include "api/activity.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

CComPort* g_port = nullptr;
CUpdateJob* g_job = nullptr;
std::atomic<std::uint8_t> g_test_running{0};
Line (*g_exercise_line)() = current_port_line;

Line current_port_line() { return port_line(*g_port); }

namespace {
// Every wait of a stopped worker ends within about a second; the exercise's closing commands on a
// stuck line take up to four write time-outs.
constexpr int unload_patience_ms = 5000;
}  // namespace

void create_globals() {
    g_port = new (std::nothrow) CComPort();
    g_job = g_port ? new (std::nothrow) CUpdateJob(*g_port) : nullptr;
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
    stop_by_host();
    if (!leave_no_worker_inside(unload_patience_ms)) {
        // A worker had to be ended where it stood: what it held (a transfer on the port) is
        // never given back, so the port is closed without waiting and the objects are left.
        if (g_port) g_port->abandon();
        return;
    }
    if (g_port) {
        g_port->release();
        delete g_port;
        g_port = nullptr;
    }
    delete g_job;
    g_job = nullptr;
}

void abandon_port_at_exit() {
    if (g_port) g_port->abandon();
}
