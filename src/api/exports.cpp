// The exported functions: boundary checks and run flags; the work is the port's and the job's.
#include "ostrana.h"

#include "api/globals.h"
#include "serial/com_port.h"
#include "update/update_job.h"

extern "C" {

int OSTRANA_CALL init_dll(void) {
    if (!g_port) {
        create_globals();
        return 0;
    }
    // A fresh port and job, but never under a worker's feet: the host stops it first.
    bool expected = false;
    if (!g_job->busy.compare_exchange_strong(expected, true)) return -1;
    if (g_test_thread_active.load() || g_test_running.load()) {
        g_job->busy.store(false);
        return -1;
    }
    g_port->release();
    g_job->reset();
    g_job->busy.store(false);
    return 0;
}

int OSTRANA_CALL open_comx(int n) {
    if (n > 9) return -1;
    g_port->close();
    g_port->open(n);
    // After the open, so a worker still running sends what it sends on ending through the new port.
    clear_run_flags();
    return 0;
}

int OSTRANA_CALL close_comx(void) {
    clear_run_flags();
    return g_port->close();
}

int OSTRANA_CALL portscan(int n) { return probe_port(n); }

int OSTRANA_CALL set_baudrate(const char* text) {
    g_port->set_baud(text ? text : "");
    return 0;
}

int OSTRANA_CALL flush(void) {
    g_port->purge();
    return 0;
}

int OSTRANA_CALL sendbyte(int b) { return g_port->write_byte(b); }

int OSTRANA_CALL readbyte(void) { return g_port->read_byte(); }

int OSTRANA_CALL sendstring(const char* text) {
    if (!text) return -1;
    return g_port->write_string(text);
}

int OSTRANA_CALL sendarray(const unsigned char* buf, int n) {
    if (!buf || n < 0) return -1;
    return g_port->write_array(buf, n);
}

int OSTRANA_CALL readarray(unsigned char* buf, int n) {
    if (!buf || n < 0) return -1;
    return g_port->read_array(buf, n);
}

int OSTRANA_CALL stop_update(void) {
    clear_run_flags();
    return 0;
}

int OSTRANA_CALL update_state(void) { return g_job->state.load(); }

int OSTRANA_CALL update_progress(void) { return g_job->progress.load(); }

int OSTRANA_CALL error(void) { return g_job->result.exchange(0); }

#if !defined(_WIN32)
// One function under two names; the Windows module-definition file makes the same aliases.
int OSTRANA_CALL readstring(unsigned char* buf, int n) __attribute__((alias("readarray")));
int OSTRANA_CALL stop_test(void) __attribute__((alias("stop_update")));
#endif

}  // extern "C"
