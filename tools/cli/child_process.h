// A child process whose stdout and stderr come back through one pipe, read without waiting;
// fork/exec on POSIX, CreateProcess on Windows. A child ends when this process ends, even by
// SIGKILL (Linux: the parent-death signal; Windows: a job closed with the process).
#pragma once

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
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // args[0] is the program's path.
    bool start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options = {});
    // What the child has written so far: > 0 bytes, 0 nothing yet, -1 it closed its output.
    int read_some(char* buf, int size);
    // Waits for the end; the exit code (2 when it died by a signal or cannot be waited for).
    int wait();
    // Passes a Ctrl-C on (POSIX: SIGINT; on Windows the console gives it to every process).
    void interrupt();
    bool started() const { return started_; }
    // After wait(): whether the child died by a signal (wait() then gave 2).
    bool signalled() const { return signalled_; }
#if !defined(_WIN32)
    // Waits up to timeout_ms for output or its end; false when none came.
    bool wait_output(int timeout_ms);
    // SIGTERM, up to grace_ms for the end, then SIGKILL; the exit code, or -1 when it died by a
    // signal, was killed or cannot be waited for.
    int terminate(int grace_ms);
    // SIGKILL and the wait, for a child still running.
    void kill_now();
#endif

private:
    bool started_ = false;
    bool waited_ = false;
    bool signalled_ = false;
    int exit_code_ = 2;
#if defined(_WIN32)
    void* process_ = nullptr;
    void* pipe_ = nullptr;
#else
    int pid_ = -1;
    int fd_ = -1;
#endif
};

}  // namespace cli
