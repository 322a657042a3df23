// The update thread and its start.
#include "update/update_thread.h"

#include "activity/activity.h"
#include "platform/worker_thread.h"
#include "update/update_job.h"
#include "update/update_status.h"

namespace {
void update_thread(void* arg) noexcept {
    CUpdateJob* job = static_cast<CUpdateJob*>(arg);
    activity::Ticket ticket = job->ticket;
    try {
        job->run();
    } catch (...) {
        job->end_unexpectedly();
    }
    activity::release(ticket);  // the job is not touched after this
}
}  // namespace

bool begin_update(CUpdateJob& job, const char* loader_path, const char* firmware_path) {
    activity::Ticket ticket = loader_path && firmware_path ? activity::claim(activity::Kind::update) : 0;
    if (!ticket) {
        // A refusal while an update is at work changes nothing, not even the progress it shows.
        if (activity::current() != activity::Kind::update) job.progress.store(0);
        return false;
    }
    job.progress.store(0);
    int previous_state = job.state.load();
    // A host that polls at once must not see the previous update's end. The result is taken
    // in one exchange, so one the host has not read yet goes back unread if no thread starts.
    int previous_result = job.result.exchange(update::no_result_code());
    bool started = false;
    try {
        job.set_paths(loader_path, firmware_path);
        job.settings = update::settings_from_environment();
        job.ticket = ticket;
        job.running.store(1);
        job.state.store(update::phase_state_code(update::Phase::loader));
        started = platform::start_worker(update_thread, &job);
    } catch (...) {
    }
    if (!started) {
        job.running.store(0);
        job.result.store(previous_result);
        job.state.store(previous_state);
        activity::release(ticket);
    }
    return started;
}
