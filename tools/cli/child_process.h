// A child process whose stdout and stderr come back through one pipe, read without waiting;
// fork/exec on POSIX, CreateProcess on Windows.
#pragma once

#include <string>
#include <vector>

namespace cli {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // args[0] is the program's path.
    bool start(const std::vector<std::string>& args, std::string& why);
    // What the child has written so far: > 0 bytes, 0 nothing yet, -1 it closed its output.
    int read_some(char* buf, int size);
    // Waits for the end; the exit code (2 when it died by a signal or cannot be waited for).
    int wait();
    // Passes a Ctrl-C on (POSIX: SIGINT; on Windows the console gives it to every process).
    void interrupt();
    bool started() const { return started_; }

private:
    bool started_ = false;
    bool waited_ = false;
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
