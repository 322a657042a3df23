// The system side of the processes: a child process whose stdout and stderr come back through
// one pipe, read without waiting (fork/exec on POSIX, CreateProcess on Windows), and the settings
// of this process that its children inherit. A child ends when this process ends, even by
// SIGKILL (Linux: the parent-death signal; Windows: a job closed with the process).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace cli {

// What differs between the children we start.
struct ChildOptions {
    // The child's stderr into the same pipe as its stdout; else it keeps ours. A child that
    // cannot be run says so on the pipe and ends with 2; one that keeps our stderr ends with 127.
    bool merge_stderr = true;
    // POSIX: the child in a process group of its own, so a Ctrl-C at the terminal is only ours.
    bool own_process_group = false;
    // What start() says when the system cannot make the process.
    const char* cannot_start = "cannot start a process";
};

class ChildProcess {
public:
    ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // args[0] is the program's path.
    bool start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options = {});
    // What the child has written so far: > 0 bytes, 0 nothing yet, -1 it closed its output.
    int read_some(char* buf, int size);
    // Waits up to timeout_ms for output or its end; false when none came.
    bool wait_output(int timeout_ms);
    // Waits for the end; the exit code (2 when it died by a signal or cannot be waited for).
    int wait();
    // Passes a Ctrl-C on (POSIX: SIGINT; on Windows the console gives it to every process).
    void interrupt();
    // Asks it to end (POSIX: SIGTERM; Windows has no such request: killed at once), up to grace_ms
    // for the end, then kills it; the exit code, or -1 when it died by a signal, was killed or
    // cannot be waited for.
    int terminate(int grace_ms);
    // Kills a child still running and waits for it.
    void kill_now();
    bool started() const { return started_; }
    // After wait(): whether the child died by a signal (wait() then gave 2).
    bool signalled() const { return signalled_; }

private:
    struct System;  // the process and its pipe
    std::unique_ptr<System> system_;
    bool started_ = false;
    bool waited_ = false;
    bool signalled_ = false;
    int exit_code_ = 2;
};

// Whether path names a program this system may run.
bool can_run(const std::string& path);

// Whether the controller simulator, a program on a pseudo-terminal, runs on this system.
bool simulator_runs_here();

// Sets an environment variable of this process (and of the processes it starts).
void set_environment(const char* name, const std::string& value);

// A closed pipe on stdout must not end this process half way (POSIX: SIGPIPE ignored, which
// its children inherit): writes then fail, and an update goes on to its end and its exit code.
void survive_closed_stdout();

}  // namespace cli
