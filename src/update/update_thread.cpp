// start_update and the update thread.
#include "api/globals.h"
#include "ostrana.h"
#include "platform/worker_thread.h"
#include "update/update_job.h"

namespace {
void update_thread(void* arg) {
    CUpdateJob* job = static_cast<CUpdateJob*>(arg);
    job->run();
    job->busy.store(false);  // the last touch of the job
}
}  // namespace

extern "C" int OSTRANA_CALL start_update(const char* loader_path, const char* firmware_path) {
    CUpdateJob& job = *g_job;
    // A refusal while an update is at work changes nothing, not even the progress it shows.
    if (job.busy.load()) return -1;
    job.progress.store(0);
    if (!loader_path || !firmware_path) return -1;
    if (g_test_running.load() == 1 || g_test_thread_active.load()) return -1;
    bool idle = false;
    if (!job.busy.compare_exchange_strong(idle, true)) return -1;
    if (g_test_running.load() == 1 || g_test_thread_active.load()) {  // start_test came in between
        job.busy.store(false);
        return -1;
    }
    int previous_state = job.state.load();
    job.running.store(1);
    job.set_paths(loader_path, firmware_path);
    // A host that polls at once must not see the previous update's end. The result is taken
    // in one exchange, so one the host has not read yet goes back unread if no thread starts.
    int previous_result = job.result.exchange(0);
    job.state.store(1);
    if (!start_worker(update_thread, &job)) {
        job.running.store(0);
        job.result.store(previous_result);
        job.state.store(previous_state);
        job.busy.store(false);
        return -1;
    }
    return 0;
}
