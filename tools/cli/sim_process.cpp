#include "sim_process.h"

#include <cstdlib>

#include "platform/monotonic.h"
#include "session.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace cli {

namespace {
bool executable(const std::string& p) {
#if defined(_WIN32)
    (void)p;
    return false;
#else
    return !p.empty() && ::access(p.c_str(), X_OK) == 0;
#endif
}
}  // namespace

std::string find_simulator(const std::string& path, std::vector<std::string>& tried) {
    std::vector<std::string> places;
    if (!path.empty()) {
        places.push_back(path);
    } else {
        const char* env = std::getenv("OSTRANA_SIM");
        if (env && *env) places.push_back(env);
        std::string dir = program_directory();
        places.push_back(dir + "../sim/ostrana-sim");  // the build tree: tools/cli beside tools/sim
        places.push_back(dir + "ostrana-sim");         // installed side by side
#ifdef OSTRANA_BUILD_SIM
        places.push_back(OSTRANA_BUILD_SIM);
#endif
    }
    for (const auto& p : places) {
        if (executable(p)) return p;
        tried.push_back(p);
    }
    return {};
}

#if defined(_WIN32)

SimProcess::~SimProcess() = default;
bool SimProcess::start(const std::string&, const std::vector<std::string>&, std::string& why) {
    why = "the simulator runs on Linux only";
    return false;
}
int SimProcess::stop() { return -1; }

#else

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

bool SimProcess::start(const std::string& sim, const std::vector<std::string>& args, std::string& why) {
    int fds[2];
    if (pipe(fds) != 0) {
        why = "cannot make a pipe";
        return false;
    }
    std::vector<std::string> all = {sim, "--pty"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        why = "cannot fork";
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);  // a Ctrl-C at the terminal is for the host, which then stops the sim
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(sim.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = pid;
    out_fd_ = fds[0];

    std::string got;
    const std::int64_t deadline = monotonic_ms() + 10000;
    while (got.find('\n') == std::string::npos) {
        int left = static_cast<int>(deadline - monotonic_ms());
        if (left <= 0) {
            why = "the simulator did not say \"ready\" within 10 s";
            return false;
        }
        pollfd p{out_fd_, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[256];
        ssize_t r = read(out_fd_, buf, sizeof buf);
        if (r <= 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            why = "the simulator ended before it was ready (exit " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
            return false;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    std::string line = got.substr(0, got.find('\n'));
    if (line.compare(0, 6, "ready ") != 0) {
        why = "the simulator said \"" + line + "\" instead of \"ready <path>\"";
        return false;
    }
    slave_ = line.substr(6);
    return true;
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (waited >= 10000) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace cli
