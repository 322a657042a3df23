// Starting an update on the job's own worker thread.
#pragma once

class CUpdateJob;

// Claims the activity for an update of job and starts its thread; false when refused (another
// activity is at work, a path is missing) or when no thread could be started, and then the job
// shows what it showed before, apart from a progress reset where nothing else was at work.
bool begin_update(CUpdateJob& job, const char* loader_path, const char* firmware_path);
