/*
 * Implements ChildProcess with pipe, fork and exec, and adds the small POSIX helpers the tools
 * use. start() leaves the pid and the pipe's read end in System; read_some() and wait_output()
 * work on the descriptor, while wait(), terminate(), kill_now() and interrupt() work on the pid.
 * The pid is valid for signals only between start() and the moment waited_ is set, which each of
 * those calls checks first. The descriptor has its own life: output can still be read after the
 * child has been collected.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "parent_tie.h"
#include "platform/monotonic.h"

namespace cli {

// -1 marks "none" in both fields; read_some() puts fd back to -1 at the end of the output, so the
// destructor does not close it twice.
struct ChildProcess::System {
    pid_t pid = -1;
    int fd = -1;  // the read end of its output
};

ChildProcess::ChildProcess() : system_(new System) {}

// Returns true once the fork succeeds. A program that cannot be executed shows only later, through
// its output or its exit code.
bool ChildProcess::start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options) {
    int fds[2];
    if (pipe(fds) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // the child ends with this process (which forks from its main thread: the tie is to the thread)
    const long parent = static_cast<long>(getpid());
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        why = options.cannot_start;
        return false;
    }
    if (pid == 0) {
        if (!end_with_parent(parent)) _exit(2);
        if (options.own_process_group) setpgid(0, 0);
        // The pipe must be on stdout, and on stderr if merged, before the originals are closed and
        // the program is executed.
        dup2(fds[1], 1);
        if (options.merge_stderr) dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        if (!options.merge_stderr) _exit(127);
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        _exit(2);
    }
    // Were this copy kept open, read_some() would see EAGAIN forever instead of the end of the
    // output.
    close(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    system_->pid = pid;
    system_->fd = fds[0];
    started_ = true;
    return true;
}

// A return of 0 from read() means every write end is closed, so a grandchild that still holds the
// output delays the -1 past the child's own end.
int ChildProcess::read_some(char* buf, int size) {
    int& fd = system_->fd;
    if (fd < 0) return -1;
    ssize_t got = read(fd, buf, static_cast<size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    close(fd);
    fd = -1;
    return -1;
}

int ChildProcess::wait() {
    if (!started_ || waited_) return exit_code_;
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then taken up again.
    while (waitpid(system_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    signalled_ = !WIFEXITED(status);
    waited_ = true;
    return exit_code_;
}

bool ChildProcess::wait_output(int timeout_ms) {
    if (system_->fd < 0) return true;  // read_some() then tells of the end
    pollfd p{system_->fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Sends SIGTERM, then alternates between a non-blocking waitpid and a 10 ms sleep until the child
// ends or the deadline passes. With a grace of 0 the child gets one look before SIGKILL.
int ChildProcess::terminate(int grace_ms) {
    if (!started_ || waited_) return -1;
    const pid_t pid = system_->pid;
    kill(pid, SIGTERM);
    int status = 0;
    waited_ = true;
    const std::int64_t give_up = platform::monotonic_ms() + grace_ms;  // by the clock: a busy machine sleeps longer
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // With nothing to collect, exit_code_ stays as it was, 2 unless set before.
        if (r < 0 && errno != EINTR) return -1;
        if (platform::monotonic_ms() >= give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    // A child that ended in time with code 3 gives 3 here and from a later wait(); one that died
    // of the SIGTERM gives -1 here and 2 from wait().
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    signalled_ = !WIFEXITED(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill_now() {
    if (!started_ || waited_) return;
    kill(system_->pid, SIGKILL);
    waitpid(system_->pid, nullptr, 0);
    waited_ = true;
}

void ChildProcess::interrupt() {
    if (started_ && !waited_) kill(system_->pid, SIGINT);
}

// Only the descriptor is released: a child still running is neither killed nor collected, so
// callers do that first.
ChildProcess::~ChildProcess() {
    if (system_->fd >= 0) close(system_->fd);
}

bool can_run(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

bool simulator_runs_here() { return true; }

// The last argument makes setenv replace a value that is already there.
void set_environment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void survive_closed_stdout() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace cli
