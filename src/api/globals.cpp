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
    if (!wait_for_workers(30000)) return;  // leave the objects to a worker that never ended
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
