#include "sim_process.h"

#include <cstdlib>

#include "platform/monotonic.h"
#include "session.h"

namespace cli {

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
        if (can_run(p)) return p;
        tried.push_back(p);
    }
    return {};
}

SimProcess::~SimProcess() { child_.kill_now(); }

bool SimProcess::start(const std::string& sim, const std::vector<std::string>& args, std::string& why) {
    if (!simulator_runs_here()) {
        why = "the simulator runs on Linux only";
        return false;
    }
    std::vector<std::string> all = {sim, "--pty"};
    all.insert(all.end(), args.begin(), args.end());
    ChildOptions options;
    options.merge_stderr = false;      // its complaints go straight to the user
    options.own_process_group = true;  // a Ctrl-C at the terminal is for the host, which then stops the sim
    options.cannot_start = "cannot fork";
    if (!child_.start(all, why, options)) return false;

    std::string got;
    const std::int64_t deadline = platform::monotonic_ms() + 10000;
    while (got.find('\n') == std::string::npos) {
        int left = static_cast<int>(deadline - platform::monotonic_ms());
        if (left <= 0) {
            why = "the simulator did not say \"ready\" within 10 s";
            return false;
        }
        if (!child_.wait_output(left)) continue;
        char buf[256];
        int r = child_.read_some(buf, sizeof buf);
        if (r == 0) continue;
        if (r < 0) {
            int code = child_.wait();
            why = "the simulator ended before it was ready (exit " + std::to_string(child_.signalled() ? -1 : code) +
                  ")";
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

int SimProcess::stop() { return child_.terminate(10000); }

}  // namespace cli
