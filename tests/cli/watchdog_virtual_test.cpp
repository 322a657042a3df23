// The watchdog beside a whole phase 4 of a large image, in virtual time: a loader that answers
// every exchange slowly is never stopped, although one percent takes far longer than the answer
// time-out; one that falls silent is stopped within the allowance of the step it fell silent in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "host_stop.h"
#include "image/boot_table_parse.h"
#include "image_builder.h"
#include "simulated_line.h"
#include "update/update_job.h"
#include "watchdog.h"

namespace {

// Each block holds 131070 bytes, which is 65535 words. Flash is addressed in words, so the 0x10000
// step leaves one word unused between blocks; the last block starts at 0x100000 + 7 * 0x10000 =
// 0x170000.
std::vector<TableBlock> large_blocks() {
    std::vector<TableBlock> blocks;
    for (std::uint32_t k = 0; k < 8; ++k) blocks.push_back({0x100000 + k * 0x10000, pattern(131070, k)});
    return blocks;  // 1 MiB
}

TEST(WatchdogVirtualTime, ALargeImageOnASlowLoaderIsNotStopped) {
    const std::vector<TableBlock> blocks = large_blocks();
    const Bytes image = boot_table(blocks);
    struct Case {
        const char* name;
        bool short_replies;
        long reply_delay_ms;
    } cases[] = {{"\"OK\\r\" replies: every read runs out", true, 0}, {"whole replies, each 500 ms late", false, 500}};
    for (const Case& c : cases) {
        FaultPlan plan;
        plan.short_replies = c.short_replies;
        plan.reply_delay_ms = c.reply_delay_ms;
        SimulatedLine sim(plan);
        sim.start_loader();
        CUpdateJob job(sim.line(), sim.clock());
        job.running.store(1);
        cli::StallWatch watch(60, cli::StepPlan(1000, image));
        bool stopped = false;
        int last_progress = -1;
        double last_change = 0, longest_still = 0;
        // The watch has no thread of its own here: it is asked at each command the loader
        // receives, with the virtual milliseconds turned into seconds.
        sim.on_command([&](const std::string&) {
            double now = static_cast<double>(sim.now()) / 1000.0;
            int progress = job.progress.load();
            // Starting from -1 makes the first observation count as a change, whatever progress it
            // shows.
            if (progress != last_progress) {
                longest_still = std::max(longest_still, now - last_change);
                last_progress = progress;
                last_change = now;
            }
            // Once stopped is set, observe is not called again, so reason() still describes the
            // first stop when the check below prints it.
            if (!stopped && watch.observe(4, progress, now)) stopped = true;
        });
        EXPECT_EQ(job.program_firmware(image), update::Outcome::ok) << c.name;
        EXPECT_FALSE(stopped) << c.name << ": " << watch.reason();
        // Without a percent that stays still for over 60 s, a watch that allowed only the answer
        // time-out would pass this test too.
        EXPECT_GT(longest_still, 60) << c.name << ": a percent outlasts the answer time-out";
        // The first word of the last block, low byte first, shows that programming reached the
        // final block.
        EXPECT_EQ(sim.flash().read(0x170000), blocks.back().data[0] | (blocks.back().data[1] << 8)) << c.name;
    }
}

TEST(WatchdogVirtualTime, ALoaderThatFallsSilentIsStoppedWithinTheStepsAllowance) {
    const Bytes image = boot_table(large_blocks());
    const cli::StepPlan plan(1000, image);
    FaultPlan faults;
    faults.short_replies = true;
    faults.silent_wd = {5000};
    SimulatedLine sim(faults);
    sim.start_loader();
    CUpdateJob job(sim.line(), sim.clock());
    job.running.store(1);
    HostStop host(job);
    cli::StallWatch watch(60, plan);
    int last_progress = -1;
    double last_change = 0, stopped_at = -1;
    // Checks once per virtual second instead of per command, because a host waiting on a silent
    // loader sends nothing that could trigger a check. It is a named std::function so that it can
    // schedule itself again.
    std::function<void()> tick = [&] {
        double now = static_cast<double>(sim.now()) / 1000.0;
        int progress = job.progress.load();
        if (progress != last_progress) {
            last_progress = progress;
            last_change = now;
        }
        if (watch.observe(4, progress, now)) {
            stopped_at = now;
            host.stop();  // the wait under way ends within one read time-out
            // Not scheduling another tick keeps stopped_at at the first stop.
            return;
        }
        sim.at(sim.now() + 1000, tick);
    };
    // Must be queued before program_firmware, which runs on this thread and returns only when the
    // phase is over.
    sim.at(0, tick);
    job.program_firmware(image);
    ASSERT_GE(stopped_at, 0) << "the silent loader was not stopped";
    EXPECT_LT(job.progress.load(), 100);
    double still = stopped_at - last_change;
    EXPECT_GE(still, 60) << watch.reason();
    // The extra second covers the tick interval: an allowance that runs out just after one tick is
    // noticed at the next.
    EXPECT_LE(still, cli::step_allowance(plan, 4, last_progress, 60) + 1) << watch.reason();
    EXPECT_NE(watch.reason().find("no answer to a data frame or its write at"), std::string::npos) << watch.reason();
}

}  // namespace
