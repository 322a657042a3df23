// The controller simulator as a child process on a pseudo-terminal (where simulator_runs_here()):
// a child process that keeps our stderr, in a process group of its own, and tells its
// pseudo-terminal on its first line.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace cli {

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess();

    // Starts "sim --pty args..." and waits for its "ready <path>" line.
    bool start(const std::string& sim, const std::vector<std::string>& args, std::string& why);
    // SIGTERM, then waits for the exit (the sim writes its outputs first); its exit code or -1.
    int stop();
    const std::string& slave_path() const { return slave_; }

private:
    ChildProcess child_;
    std::string slave_;
};

// The simulator: path if given, else $OSTRANA_SIM, else beside this program's build tree
// or install; "" when none is found (tried lists the places).
std::string find_simulator(const std::string& path, std::vector<std::string>& tried);

}  // namespace cli
