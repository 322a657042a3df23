// Many host threads call every export at once against a pty whose far end echoes like a ROM
// that garbles data bytes, so every update ends with a nonzero result. Checked: never two
// workers on the port at a time, every state, progress and result a value from the tables,
// every update ends, and error() hands out each update's result exactly once.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "api/globals.h"
#include "far_end.h"
#include "ostrana.h"
#include "update/update_job.h"
#include "wait_until.h"
#include "worker_writes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int com = 6;
// The main thread lets the other threads run for this long, unless an update fails to end and
// clears go sooner.
constexpr auto duration = std::chrono::seconds(12);

// The threads of this process as the system lists them: a worker counts until its thread has
// really ended, whatever the library itself counts.
int process_threads() {
    // One entry per thread, plus "." and "..", which the count skips by their leading dot. The -1
    // for an unreadable directory fails the caller's check that the first count is above 0.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int n = 0;
    while (dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
    closedir(tasks);
    return n;
}

// Echoes "A" as it came and every other byte inverted: the loader download always fails.
class GarblingRom {
public:
    explicit GarblingRom(PtyPeer& peer) : peer_(peer), thread_([this] { serve(); }) {}
    ~GarblingRom() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve() {
        while (!stop_) {
            Bytes got = peer_.read_for(5);
            for (unsigned char& b : got)
                if (b != 'A') b ^= 0xFF;
            if (!got.empty()) peer_.write(got);
        }
    }
    PtyPeer& peer_;
    std::atomic<bool> stop_{false};
    // Declared last, because members are initialised in this order and serve() uses peer_ and
    // stop_ as soon as the thread runs.
    std::thread thread_;
};

const std::set<int> states = {0, 1, 2, 3, 4, 5, -1, -2, -3, -4};
// There is no -3 here, though -3 is among the states. A 1 passes this check and counts as
// collected, but has no slot in by_value.
const std::set<int> results = {1, 0, -1, -2, -4, -5, -6, -7};

TEST(Stress, EveryExportFromManyThreads) {
    PtyPeer peer(com);
    // Declared after peer, so it is destroyed first: its thread is joined while the pty it reads
    // still exists.
    GarblingRom rom(peer);
    std::string loader = temp_file(ascii_hex(boot_table({{0x8000, Bytes(40, 0x22)}})), "stress-loader");
    std::string firmware = temp_file(ascii_hex(boot_table({{0x3F0000, Bytes(40, 0x33)}})), "stress-fw");
    const std::string missing = "/nonexistent/ostrana/loader.hex";
    ASSERT_EQ(open_comx(com), 0);
    // Taken with the echo thread already running and before the threads below exist, so the same
    // number must come back once they are joined and the last worker has ended.
    const int threads_before = process_threads();
    ASSERT_GT(threads_before, 0);
    record_worker_writes();

    std::atomic<bool> go{true};
    std::atomic<long> calls{0}, accepted{0}, collected{0}, unended{0};
    // The threads put what they find in notes, and the main thread turns the notes into test
    // failures after the joins. Only the first 20 are kept, so one repeated fault cannot swamp the
    // report.
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(notes_mutex);
        if (notes.size() < 20) notes.push_back(text);
    };
    std::atomic<long> by_value[8] = {};  // collected results -7..0
    // Shared by the starting thread, both getter threads and the main thread: whichever call gets
    // the nonzero value counts it. A 0 means there was nothing to collect. The slot is r + 7, so
    // -7 goes to 0 and 0 to 7.
    auto take_result = [&] {
        int r = error();
        if (!results.count(r)) note("error() gave " + std::to_string(r));
        if (r != 0) ++collected;
        if (r >= -7 && r <= 0) ++by_value[r + 7];
    };

    std::vector<std::thread> threads;
    // The only thread that starts updates: it waits for each to end and collects the result
    // itself if nobody else did, so no result is overwritten by the next start.
    threads.emplace_back([&] {
        // Each thread has a generator of its own with a fixed seed: the choices repeat from run to
        // run without a lock, though the interleaving does not.
        std::mt19937 random(1);
        while (go) {
            bool real = random() % 2;
            int r = start_update(real ? loader.c_str() : missing.c_str(), firmware.c_str());
            ++calls;
            if (r == 0) {
                ++accepted;
                // Waits for "no update" rather than for idle, since the exercise thread may start
                // a worker the moment the update is gone.
                if (!wait_until([] { return (activity::current() != activity::Kind::update); }, 8000)) {
                    ++unended;
                    note("an update did not end within 8 s, state " + std::to_string(update_state()));
                    // Ends the other threads and the main thread's wait too, so the run stops at
                    // the first update that hangs.
                    go = false;
                    return;
                }
                take_result();
                if (random() % 8 == 0) {
                    int i = init_dll();  // nothing uncollected can be lost here
                    if (i != 0 && i != -1) note("init_dll gave " + std::to_string(i));
                }
            } else if (r != -1) {
                note("start_update gave " + std::to_string(r));
            } else {
                // A start refused with -1 is allowed, as the exercise may be running. It is not
                // counted as accepted, so no result is owed for it.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    threads.emplace_back([&] {  // the port
        std::mt19937 random(2);
        const char* bauds[] = {"38400", "9600", "19200", "115200", ""};
        while (go) {
            switch (random() % 6) {
            case 0:
                // -1 is fine here: the port may be closed already by an earlier pass.
                if (close_comx() < -1) note("close_comx below -1");
                break;
            case 1:
                if (open_comx(com) != 0) note("open_comx refused a valid number");
                break;
            case 2:
                // Gives 10 to 309, all of which must be refused.
                if (open_comx(10 + random() % 300) != -1) note("open_comx accepted a high number");
                break;
            case 3: set_baudrate(bauds[random() % 5]); break;
            case 4: flush(); break;
            default: portscan(com); break;
            }
            ++calls;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });
    threads.emplace_back([&] {  // the exercise
        std::mt19937 random(3);
        while (go) {
            int r = start_test();
            if (r != 0 && r != -1) note("start_test gave " + std::to_string(r));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            // Either stop may also hit an update that the first thread has started; that update
            // still owes its one result.
            if (random() % 2) stop_test();
            else
                stop_update();
            calls += 2;
        }
    });
    for (int k = 0; k < 2; ++k) {
        // k is captured by value, because the loop changes it while the new thread may not have
        // read it yet.
        threads.emplace_back([&, k] {  // pass-through
            std::mt19937 random(4 + k);
            unsigned char buf[16];
            while (go) {
                switch (random() % 8) {
                case 0: sendbyte('z'); break;
                case 1: sendstring("zz"); break;
                case 2:
                    std::fill(buf, buf + 16, 'y');
                    sendarray(buf, 1 + random() % 16);
                    break;
                case 3: readbyte(); break;
                case 4: readarray(buf, 1 + random() % 8); break;
                case 5: readstring(buf, 2); break;
                case 6: set_adr(3); break;
                default: stop_all(); break;
                }
                ++calls;
            }
        });
    }
    threads.emplace_back([&] {  // stops, refused starts
        std::mt19937 random(6);
        while (go) {
            if (random() % 4 == 0) stop_update();
            // A missing name must be refused whatever else is running. An accepted call would also
            // start an update that accepted does not count.
            if (start_update(nullptr, firmware.c_str()) != -1) note("start_update(nullptr, ...) accepted");
            if (start_update(loader.c_str(), nullptr) != -1) note("start_update(..., nullptr) accepted");
            calls += 3;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        }
    });
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&] {  // getters and error()
            while (go) {
                // Two separate reads, between which the update may move on, so each value is
                // checked alone and never as a pair.
                int s = update_state(), p = update_progress();
                if (!states.count(s)) note("update_state() gave " + std::to_string(s));
                if (p < 0 || p > 100) note("update_progress() gave " + std::to_string(p));
                take_result();
                calls += 3;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }

    auto start = Clock::now();
    while (go && Clock::now() - start < duration) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = false;
    // Joined before the stop: while these threads live, one of them could start another worker
    // after it.
    for (std::thread& t : threads) t.join();
    stop_update();
    EXPECT_TRUE(wait_until([] { return activity::idle(); }, 5000));
    // Asks the system as well as the library, and waits, since a thread may linger briefly after
    // the library reports idle.
    EXPECT_TRUE(wait_until([&] { return process_threads() == threads_before; }, 5000))
        << process_threads() << " threads, " << threads_before << " before the first start";
    take_result();
    close_comx();

    std::printf("%ld calls, %ld updates started, %ld results collected, %zu workers\n", calls.load(), accepted.load(),
                collected.load(), worker_spans().size());
    for (int r = -7; r < 0; ++r)
        if (by_value[r + 7]) std::printf("  result %d collected %ld times\n", r, by_value[r + 7].load());
    for (const std::string& n : notes) ADD_FAILURE() << n;
    EXPECT_EQ(unended.load(), 0);
    // Without this floor, a run that started nothing would pass the next check with 0 equal to 0.
    EXPECT_GT(accepted.load(), 50) << "too few updates to mean anything";
    // With 100 updates, a lost result gives 99 and one handed to two callers gives 101.
    EXPECT_EQ(collected.load(), accepted.load()) << "error() did not hand out each update's result exactly once";

    // Never two workers on the port: no update's writes overlap an exercise thread's writes.
    std::vector<WorkerSpan> spans = worker_spans();
    int overlaps = 0, updates_with_writes = 0, exercises_with_writes = 0;
    for (const WorkerSpan& u : spans) {
        if (!u.update || u.first == 0) continue;
        ++updates_with_writes;
        for (const WorkerSpan& e : spans) {
            if (e.update || e.first == 0) continue;
            // Writes 10 to 20 and 15 to 30 overlap, as 10 < 30 and 15 < 20; 10 to 20 and 21 to 30
            // do not, as 21 < 20 is false. A single write inside the other's span counts too.
            if (u.first < e.last && e.first < u.last) ++overlaps;
        }
    }
    for (const WorkerSpan& e : spans) exercises_with_writes += !e.update && e.first != 0;
    EXPECT_EQ(overlaps, 0) << "an update and the exercise wrote to the port at the same time";
    // Both kinds of worker must have written several times, or finding no overlap would show
    // nothing.
    EXPECT_GT(updates_with_writes, 5);
    EXPECT_GT(exercises_with_writes, 5);
    unlink(loader.c_str());
    unlink(firmware.c_str());
}

}  // namespace
