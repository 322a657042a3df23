#include "child_process.h"

#include <stdlib.h>
#include <windows.h>

namespace cli {

struct ChildProcess::System {
    HANDLE process = nullptr;
    HANDLE pipe = nullptr;  // the read end of its output
};

namespace {

// One argument as the C runtime's parser reads it back.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The job every child is put in: it is closed when this process ends, however it ends, and its
// children end with it. nullptr when the system gives none (the children then outlive a kill).
HANDLE children_job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);  // not inherited: only this process holds it
        if (!j) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

}  // namespace

ChildProcess::ChildProcess() : system_(new System) {}

bool ChildProcess::start(const std::vector<std::string>& args, std::string& why, const ChildOptions& options) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        why = "cannot make a pipe";
        return false;
    }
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
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    // suspended until it is in the job, so nothing it starts escapes the job
    BOOL ok = CreateProcessA(args[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &si, &pi);
    CloseHandle(write_end);
    if (!ok) {
        CloseHandle(read_end);
        why = "cannot run " + args[0] + " (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // a job of ours that cannot be nested in one we run in (before Windows 8) leaves the child untied
    if (HANDLE job = children_job()) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    system_->process = pi.hProcess;
    system_->pipe = read_end;
    started_ = true;
    return true;
}

int ChildProcess::read_some(char* buf, int size) {
    HANDLE& pipe = system_->pipe;
    if (!pipe) return -1;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        CloseHandle(pipe);
        pipe = nullptr;
        return -1;  // the child closed its end
    }
    if (available == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(pipe, buf, available < static_cast<DWORD>(size) ? available : static_cast<DWORD>(size), &got,
                  nullptr))
        return -1;
    return static_cast<int>(got);
}

int ChildProcess::wait() {
    if (!started_ || waited_) return exit_code_;
    WaitForSingleObject(system_->process, INFINITE);
    DWORD code = 2;
    if (GetExitCodeProcess(system_->process, &code)) exit_code_ = static_cast<int>(code);
    waited_ = true;
    return exit_code_;
}

void ChildProcess::interrupt() {}

bool ChildProcess::wait_output(int timeout_ms) {
    const DWORD give_up = GetTickCount() + static_cast<DWORD>(timeout_ms);
    for (;;) {
        DWORD available = 0;
        // an end of the pipe counts as output: read_some() then tells of it
        if (!system_->pipe || !PeekNamedPipe(system_->pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return true;
        if (static_cast<int>(give_up - GetTickCount()) <= 0) return false;
        Sleep(10);
    }
}

// Windows has no request to end for a process without a window: it is ended at once.
int ChildProcess::terminate(int) {
    if (!started_ || waited_) return -1;
    kill_now();
    return -1;
}

void ChildProcess::kill_now() {
    if (!started_ || waited_) return;
    TerminateProcess(system_->process, 1);
    WaitForSingleObject(system_->process, INFINITE);
    waited_ = true;
}

ChildProcess::~ChildProcess() {
    if (system_->pipe) CloseHandle(system_->pipe);
    if (system_->process) CloseHandle(system_->process);
}

bool can_run(const std::string& path) {
    const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool simulator_runs_here() { return false; }

void set_environment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

void survive_closed_stdout() {}  // a write to a closed pipe fails there, and raises nothing

}  // namespace cli
