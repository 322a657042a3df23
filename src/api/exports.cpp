// The exported functions: the checks and stops of the boundary, and the translation of each call
// to the port, the job or the exercise behind it.
#include "ostrana.h"

#include "api/globals.h"
#include "api/guard.h"
#include "exercise/exercise.h"
#include "platform/clock.h"
#include "platform/worker_thread.h"
#include "serial/com_port.h"
#include "serial/line.h"
#include "update/update_job.h"
#include "update/update_status.h"
#include "update/update_thread.h"

extern "C" {

int OSTRANA_CALL init_dll(void) noexcept {
    return api::guarded([] { return api::renew_globals() ? 0 : -1; });
}

int OSTRANA_CALL open_comx(int n) noexcept {
    return api::guarded([n] {
        if (n > 9 || g_library_closing.load()) return -1;
        api::stop_update_by_host();
        g_port->close();
        g_port->open(n);
        if (g_library_closing.load()) {  // the unload's last close may have come before this open
            g_port->close();
            return -1;
        }
        // After the open, so the exercise sends what it sends on ending through the new port.
        api::stop_by_host();
        return 0;
    });
}

int OSTRANA_CALL close_comx(void) noexcept {
    return api::guarded([] {
        api::stop_by_host();
        return g_port->close();
    });
}

int OSTRANA_CALL portscan(int n) noexcept {
    return api::guarded([n] { return serial::probe_port(n); });
}

int OSTRANA_CALL set_baudrate(const char* text) noexcept {
    return api::guarded([text] {
        g_port->set_baud(text ? text : "");
        return 0;
    });
}

int OSTRANA_CALL flush(void) noexcept {
    return api::guarded([] {
        g_port->purge();
        return 0;
    });
}

int OSTRANA_CALL sendbyte(int b) noexcept {
    return api::guarded([b] { return g_port->write_byte(b); });
}

int OSTRANA_CALL readbyte(void) noexcept {
    return api::guarded([] { return g_port->read_byte(); });
}

int OSTRANA_CALL sendstring(const char* text) noexcept {
    return api::guarded([text] { return text ? g_port->write_string(text) : -1; });
}

int OSTRANA_CALL sendarray(const unsigned char* buf, int n) noexcept {
    return api::guarded([buf, n] { return buf && n >= 0 ? g_port->write_array(buf, n) : -1; });
}

int OSTRANA_CALL readarray(unsigned char* buf, int n) noexcept {
    return api::guarded([buf, n] { return buf && n >= 0 ? g_port->read_array(buf, n) : -1; });
}

int OSTRANA_CALL start_update(const char* loader_path, const char* firmware_path) noexcept {
    return api::guarded([=] { return begin_update(*g_job, loader_path, firmware_path) ? 0 : -1; });
}

int OSTRANA_CALL stop_update(void) noexcept {
    api::stop_by_host();
    return 0;
}

// The exports a host polls join a worker that has ended, so none waits for the next start.
int OSTRANA_CALL update_state(void) noexcept {
    platform::reap_ended_workers();
    return g_job->state.load();
}

int OSTRANA_CALL update_progress(void) noexcept {
    platform::reap_ended_workers();
    return g_job->progress.load();
}

int OSTRANA_CALL error(void) noexcept {
    platform::reap_ended_workers();
    return g_job->result.exchange(update::no_result_code());
}

int OSTRANA_CALL set_adr(int a) noexcept {
    return api::guarded([a] {
        exercise::select_address(serial::port_line(*g_port), a);
        return 0;
    });
}

int OSTRANA_CALL stop_all(void) noexcept {
    return api::guarded([] {
        exercise::stop_all(serial::port_line(*g_port));
        return 0;
    });
}

int OSTRANA_CALL start_test(void) noexcept {
    // The exercise writes through g_port as it is at each write; its start clears the update's
    // progress, under its claim so that no update's progress is cleared.
    return api::guarded([] {
        return exercise::start(g_exercise_line, platform::system_clock(), g_test_running,
                               [] { g_job->progress.store(0); })
                   ? 0
                   : -1;
    });
}

#if !defined(_WIN32)
// One function under two names; the Windows module-definition file makes the same aliases.
int OSTRANA_CALL readstring(unsigned char* buf, int n) noexcept __attribute__((alias("readarray")));
int OSTRANA_CALL stop_test(void) noexcept __attribute__((alias("stop_update")));
#endif

}  // extern "C"
