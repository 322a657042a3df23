/*
 * Runs a child program and gives its output back through a pipe, with one implementation for
 * Windows and one for POSIX systems. start() makes the pipe, launches the child and keeps only the
 * read end; the caller then polls read_some() until it gives -1 and collects the exit code with
 * wait(). started_ and waited_ guard the later calls: once the child has been waited for, its exit
 * code is served from exit_code_. Output should be drained before wait(), since a child blocked on
 * a full pipe never ends.
 */
#include "child_process.h"

#include "parent_tie.h"
#include "platform/monotonic.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#endif

namespace cli {

#if defined(_WIN32)

namespace {

// One argument as the C runtime's parser reads it back.
std::string quoted(const std::string& arg) {
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        // Backslashes are only counted here, because what they mean depends on the character that
        // follows them.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: one backslash and a quote come out as three
        // backslashes and the quote, read back as the original pair. Before other characters they
        // are literal and stay as they are.
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
    // escape it, and "C:\my dir\" would run on into the next argument.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The job every child is put in: it is closed when this process ends, however it ends, and its
// children end with it. nullptr when the system gives none (the children then outlive a kill).
HANDLE children_job() {
    // Made once, at the first start(), and kept for the life of the process. A failure is kept
    // too: later calls get the same nullptr and do not try again.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);  // not inherited: only this process holds it
        if (!j) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Without this limit, closing the job would leave its processes running, so a job that
        // cannot have it is dropped.
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        why = "cannot make a pipe";
        return false;
    }
    // The pipe was made with both ends inheritable, but the child needs only the write end. If it
    // held the read end as well, its writes would not fail once we close ours.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + quoted(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = options.merge_stderr ? write_end : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcess takes a writable command line, so it gets a buffer of its own with a
    // terminating zero.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    // suspended until it is in the job, so nothing it starts escapes the job
    BOOL ok = CreateProcessA(args[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &si, &pi);
    // Closed whether or not the child started: while we hold a write end, the pipe never reports
    // its end and read_some() would go on returning 0.
    CloseHandle(write_end);
    if (!ok) {
        CloseHandle(read_end);
        why = "cannot run " + args[0] + " (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // a job of ours that cannot be nested in one we run in (before Windows 8) leaves the child untied
    if (HANDLE job = children_job()) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    // The thread handle was needed only to resume the child; the process handle is kept for
    // wait().
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pipe_ = read_end;
    started_ = true;
    return true;
}

int ChildProcess::read_some(char* buf, int size) {
    if (!pipe_) return -1;
    DWORD available = 0;
    // ReadFile would block on an empty pipe, so the pipe is asked first how much it holds.
    if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr)) {
        CloseHandle(pipe_);
        pipe_ = nullptr;
        return -1;  // the child closed its end
    }
    if (available == 0) return 0;
    DWORD got = 0;
    // Asks for no more than is there: with 300 bytes waiting and a buffer of 128, this call takes
    // 128 and the rest stays for the next.
    if (!ReadFile(pipe_, buf, available < static_cast<DWORD>(size) ? available : static_cast<DWORD>(size), &got,
                  nullptr))
        return -1;
    return static_cast<int>(got);
}

int ChildProcess::wait() {
    // Before a successful start() this gives the initial exit code, 2.
    if (!started_ || waited_) return exit_code_;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 2;
    if (GetExitCodeProcess(process_, &code)) exit_code_ = static_cast<int>(code);
    waited_ = true;
    return exit_code_;
}

void ChildProcess::interrupt() {}

// Closing the handles does not end the child: a running one goes on until it finishes or the job
// closes.
ChildProcess::~ChildProcess() {
    if (pipe_) CloseHandle(pipe_);
    if (process_) CloseHandle(process_);
}

#else

bool ChildProcess::start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options) {
    int fds[2];
    if (pipe(fds) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the fork and the exec.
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
        // The child gives up here if it cannot be tied to its parent, before it runs anything.
        if (!end_with_parent(parent)) _exit(2);
        if (options.own_process_group) setpgid(0, 0);
        dup2(fds[1], 1);
        if (options.merge_stderr) dup2(fds[1], 2);
        // Descriptors 1 and 2 now hold the pipe, so the originals go; a read end left open in the
        // child would keep its writes from failing after ours is closed.
        close(fds[0]);
        close(fds[1]);
        // execv returns only on failure, and it does not search PATH. The exits below are _exit so
        // that the copy of the parent's unflushed stdio buffers is not written a second time.
        execv(argv[0], argv.data());
        if (!options.merge_stderr) _exit(127);
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        _exit(2);
    }
    // Only the child may hold the write end, or read() here would never report the end of the
    // output.
    close(fds[1]);
    // Children started later must not inherit this read end through their exec.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Non-blocking, so an empty pipe gives EAGAIN, which read_some() turns into 0.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    fd_ = fds[0];
    started_ = true;
    return true;
}

int ChildProcess::read_some(char* buf, int size) {
    if (fd_ < 0) return -1;
    ssize_t got = read(fd_, buf, static_cast<size_t>(size));
    if (got > 0) return static_cast<int>(got);
    // Nothing to read yet, or a signal came in between: the caller just tries again. End of file
    // and other errors fall through and close the pipe for good.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    close(fd_);
    fd_ = -1;
    return -1;
}

int ChildProcess::wait() {
    if (!started_ || waited_) return exit_code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    signalled_ = !WIFEXITED(status);
    waited_ = true;
    return exit_code_;
}

bool ChildProcess::wait_output(int timeout_ms) {
    if (fd_ < 0) return true;  // read_some() then tells of the end
    pollfd p{fd_, POLLIN, 0};
    // A hang-up counts as ready even though only POLLIN is asked for. A poll() cut short by a
    // signal gives false, like a timeout.
    return poll(&p, 1, timeout_ms) > 0;
}

int ChildProcess::terminate(int grace_ms) {
    if (!started_ || waited_) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Set before the outcome is known, so that on each way out a later wait() or kill_now() leaves
    // the pid alone.
    waited_ = true;
    const std::int64_t give_up = platform::monotonic_ms() + grace_ms;  // by the clock: a busy machine sleeps longer
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which leads on to the deadline check and
        // the short sleep.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return -1;
        if (platform::monotonic_ms() >= give_up) {
            // SIGKILL cannot be caught, so the blocking waitpid after it ends soon. exit_code_ and
            // signalled_ are not updated on this path.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            return -1;
        }
        // Looks every 10 ms: a grace of 500 allows about 50 looks before the kill.
        usleep(10000);
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    signalled_ = !WIFEXITED(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill_now() {
    if (!started_ || waited_) return;
    kill(pid_, SIGKILL);
    // Collects the child so that no zombie is left; its status is dropped, and wait() then gives
    // the exit code held before.
    waitpid(pid_, nullptr, 0);
    waited_ = true;
}

void ChildProcess::interrupt() {
    // After the child is collected the system may give its pid to another process, so no signal is
    // sent then.
    if (started_ && !waited_) kill(pid_, SIGINT);
}

ChildProcess::~ChildProcess() {
    if (fd_ >= 0) close(fd_);
}

#endif

}  // namespace cli
