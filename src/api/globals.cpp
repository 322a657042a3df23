#include "api/globals.h"

#include <new>

#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "update/update_job.h"

CComPort* g_port = nullptr;
CUpdateJob* g_job = nullptr;
std::atomic<std::uint8_t> g_test_running{0};
std::atomic<bool> g_test_thread_active{false};

void create_globals() {
    g_port = new (std::nothrow) CComPort();
    g_job = g_port ? new (std::nothrow) CUpdateJob(*g_port) : nullptr;
}

void clear_run_flags() {
    g_test_running.store(0);
    if (g_job) g_job->running.store(0);
}

void destroy_globals() {
    // A worker still at work is stopped first and given the time to notice: the waits it
    // may be in end within a few seconds of the cleared flags.
    clear_run_flags();
    bool had_workers = workers_alive() > 0;
    for (int waited = 0; workers_alive() > 0 && waited < 30000; waited += 5) pause_ms(5);
    if (workers_alive() > 0) return;  // leave the objects to a worker that never ended
    // A worker that has just left its entry is a few instructions from the system's exit call.
    if (had_workers) pause_ms(20);
    if (g_port) {
        g_port->release();
        delete g_port;
        g_port = nullptr;
    }
    delete g_job;
    g_job = nullptr;
}

void release_port_at_exit() {
    if (g_port) g_port->release();
}
