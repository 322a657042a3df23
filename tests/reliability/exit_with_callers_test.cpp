// A host that returns from main while its other threads call the library: one thread polls the
// update, one reads bytes, one writes, and an update (waiting for an echo that never comes), the
// exercise or nothing is at work; or one more thread starts the exercise or an update again and
// again (the unload must refuse them, not wait for each new worker), or opens and closes the port
// again and again (what a close touches must outlive the exit). The exit-time hook runs under their feet; no call may
// touch freed state (the asan preset reports it), and the process ends cleanly and soon. Each round is a child of its
// own; the moment main returns varies from round to round.
//   exit_with_callers_test [rounds per activity]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "ostrana.h"
#include "pty_peer.h"

namespace {

constexpr int com_number = 6;
enum class Activity { none, update, exercise, restarting_exercise, restarting_update, reopening };
const char* const activity_names[] = {"nothing at work",
                                      "an update waiting for an echo",
                                      "the exercise",
                                      "a thread starting the exercise again and again",
                                      "a thread starting updates again and again",
                                      "a thread opening and closing the port again and again"};
constexpr int activity_count = sizeof activity_names / sizeof activity_names[0];

// The loader and firmware paths, for the thread that starts updates again and again: main's
// strings, which the exit leaves alone (a global std::string would be destroyed under it).
const char* loader_path = nullptr;
const char* firmware_path = nullptr;

// A loose bound (the machine is shared) on what an activity adds to the typical (median) exit of
// an idle library (ThreadSanitizer alone sleeps a second at exit): before the hook closed the
// port, every exit during an update sat out the echo's read (up to 510 ms), so the median shows
// it while one round stalled by a busy machine does not.
constexpr double exit_margin_ms = 300;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void keep_calling(void (*call)()) {
    std::thread([call] {
        for (;;) call();
    }).detach();
}

// The child: the host. Never returns; exits as a host's main returning does.
[[noreturn]] void host(Activity activity, int round, int report_fd, const std::string& loader,
                       const std::string& firmware) {
    PtyPeer peer(com_number);
    int master = peer.master();
    // The far end takes everything and answers nothing, so that no write waits on a full line.
    std::thread([master] {
        unsigned char sink[256];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::read(master, sink, sizeof sink) <= 0) return;
        }
    }).detach();
    if (open_comx(com_number) != 0 || sendstring("") != 0) std::_Exit(10);
    keep_calling([] {
        update_state();
        update_progress();
        error();
    });
    keep_calling([] { readbyte(); });
    keep_calling([] {
        sendstring("?\r");
        sendbyte(0x55);
    });
    if (activity == Activity::update && start_update(loader.c_str(), firmware.c_str()) != 0) std::_Exit(11);
    if (activity == Activity::exercise && start_test() != 0) std::_Exit(12);
    if (activity == Activity::restarting_exercise) keep_calling([] { start_test(); });
    if (activity == Activity::restarting_update) keep_calling([] { start_update(loader_path, firmware_path); });
    if (activity == Activity::reopening)
        keep_calling([] {
            open_comx(com_number);
            close_comx();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 7) % 31));
    double returning = now_ms();
    if (::write(report_fd, &returning, sizeof returning) != sizeof returning) std::_Exit(13);
    std::exit(0);  // as main returns: exit handlers and the library's unload hook run, threads go on
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    PtyPeer::com_dir();  // one COM directory for every child
    std::string loader = temp_file(ascii_hex(boot_table({{0x8000, Bytes(64, 0x5A)}})), "exit-loader");
    std::string firmware = temp_file(ascii_hex(boot_table({{0x3F0000, Bytes(16, 0x11)}})), "exit-fw");
    int failed = 0;
    double idle_median_ms = 0;
    loader_path = loader.c_str();
    firmware_path = firmware.c_str();
    for (int a = 0; a < activity_count; ++a) {
        std::vector<double> exits_ms;
        int failed_here = 0;
        for (int round = 0; round < rounds; ++round) {
            int report[2];
            if (pipe(report) != 0) return 2;
            pid_t child = fork();
            if (child == 0) {
                ::close(report[0]);
                host(static_cast<Activity>(a), round, report[1], loader, firmware);
            }
            ::close(report[1]);
            double returning = 0;
            bool reported = ::read(report[0], &returning, sizeof returning) == sizeof returning;
            ::close(report[0]);
            int status = 0;
            bool hung = false;
            for (double give_up = now_ms() + 20000; waitpid(child, &status, WNOHANG) == 0;) {
                if (now_ms() > give_up) {
                    hung = true;
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            double exit_ms = now_ms() - returning;
            bool ok = !hung && reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ok) {
                if (hung)
                    std::printf("FAILED: %s, round %d: still alive 20 s after main returned\n", activity_names[a],
                                round);
                else if (WIFSIGNALED(status))
                    std::printf("FAILED: %s, round %d: killed by signal %d\n", activity_names[a], round,
                                WTERMSIG(status));
                else
                    std::printf("FAILED: %s, round %d: exit status %d%s\n", activity_names[a], round,
                                WEXITSTATUS(status), reported ? "" : " before main returned");
                ++failed_here;
                continue;
            }
            exits_ms.push_back(exit_ms);
        }
        std::sort(exits_ms.begin(), exits_ms.end());
        const double median_ms = exits_ms.empty() ? 0 : exits_ms[exits_ms.size() / 2];
        std::printf("%s: %d of %d rounds failed; exits took %.1f ms (median), %.1f ms (slowest)\n", activity_names[a],
                    failed_here, rounds, median_ms, exits_ms.empty() ? 0 : exits_ms.back());
        if (a == 0) idle_median_ms = median_ms;
        if (a != 0 && median_ms > idle_median_ms + exit_margin_ms) {
            std::printf("FAILED: %s: the median exit took %.1f ms (idle %.1f ms, bound %.0f ms more)\n",
                        activity_names[a], median_ms, idle_median_ms, exit_margin_ms);
            ++failed_here;
        }
        failed += failed_here;
    }
    unlink(loader.c_str());
    unlink(firmware.c_str());
    return failed ? 1 : 0;
}
