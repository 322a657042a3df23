// The update job: one firmware update from start_update to its final state, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "platform/clock.h"
#include "serial/line.h"
#include "update/loader_protocol.h"
#include "update/reply_reader.h"
#include "update/update_status.h"

namespace serial {
class CComPort;
}

class CUpdateJob {
public:
    // On the library's port and the system's clock.
    explicit CUpdateJob(serial::CComPort& port);
    // On any line and clock (a test's simulated controller).
    CUpdateJob(serial::Line line, platform::Clock clock);
    ~CUpdateJob();
    CUpdateJob(const CUpdateJob&) = delete;
    CUpdateJob& operator=(const CUpdateJob&) = delete;

    void set_paths(const char* loader, const char* firmware);
    int run();  // the job body; always 0

    // Back to the state of a fresh job (no paths, all fields 0).
    void reset();

    // Image files, read by the one reader of image/image_file.h.
    static int count_data_bytes(const char* path);

    // Reads and checks both images into loader_image and firmware_image before anything is
    // sent: ok, image_refused, or stopped when the host stopped the reading.
    update::Outcome read_images();

    // Phase 1: the loader image's data bytes, one at a time with echo. Phases 1 and 4 store
    // their outcome in result as they end.
    update::Exchange send_echoed(unsigned char b);
    update::Outcome download_loader(const std::vector<unsigned char>& image);

    // Phases 2 and 3, and the commands of phase 4 (update/loader_protocol.h).
    update::Exchange identify_loader();
    update::Outcome erase_flash();
    update::Exchange send_address(std::uint32_t address);
    update::Exchange send_block(loader::FrameData block);  // one "SD" frame
    update::Exchange write_data();
    static void to_text(char* buffer, std::uint32_t value, std::uint8_t base);

    // Phase 4: the firmware image's data bytes, a whole boot table.
    update::Outcome program_firmware(const std::vector<unsigned char>& image);

    // Ends an update that could not go on (an exception in a phase): a failure of its phase.
    void end_unexpectedly();

    // The first step of run: the replies are read as settings.reply_wait says, and nothing is
    // known of this loader's replies yet. A phase run on its own begins with it too.
    void begin_replies() { replies.begin_update(settings.reply_wait, line); }

    // The line every phase talks through (the port the job is bound to).
    serial::Line line;
    // The words the host reads: the state and the result are made from the typed outcomes by
    // update/update_status.h alone.
    std::atomic<int> progress{0};
    std::atomic<int> state{0};
    // The update's own run flag: 1 from start_update until the update ends or phase 4 refuses a
    // block. Only the job and its start write it; a stop by the host is recorded in the activity.
    std::atomic<int> running{0};
    std::string loader_path;  // empty: none
    std::string firmware_path;
    std::uint32_t byte_count = 0;
    std::atomic<int> result{0};
    // The data bytes of both images, read once at the start of an update (update thread only).
    std::vector<unsigned char> loader_image;
    std::vector<unsigned char> firmware_image;

    // How this update reads the loader's replies and what an early erase end means: chosen by
    // start_update (the environment), the defaults of `full` when the job is run otherwise.
    update::UpdateSettings settings;
    // The claim start_update took for this update (0 when a test runs the job directly). A stop
    // by the host is the claim's: the one way an update is stopped.
    activity::Ticket ticket = 0;

private:
    class BlockSender;  // phase 4's blocks (program_firmware.cpp)

    // The phases go on while the run flag is up and no stop by the host reached the update.
    bool may_go_on() const { return running.load() == 1 && !stopped_by_host(); }
    bool stopped_by_host() const { return activity::stopped(ticket); }
    // The host asked the update to stop (reading the images looks at this).
    bool stop_requested() const { return !may_go_on(); }
    void pause_unless_stopped(int ms);  // a pause that a stop ends within a few milliseconds

    // Whether a reply is "OK" and, with the reply wait `end`, like the loader's first "OK".
    update::Exchange judge_ok(const update::ReplyRequest& request, const update::Reply& reply);

    // progress = share of byte_count done, 0..100
    void set_progress(std::uint32_t done);
    // A sending phase's outcome, stored once as the phase ends, for the host to see. Whether a
    // failure was the host's stop is decided here and in finish alone, against the activity:
    // the outcome stored (stopped when the host's stop came before a failure).
    update::Outcome publish(update::Outcome outcome);
    // Enters a phase: its state, progress 0.
    void begin(update::Phase phase);
    // The end of the update: a stop by the host that came before the end was decided ends it
    // in the failed state of its phase with the result "stopped"; otherwise as `ending` says,
    // with `result`, or with the result the phase already stored (kept).
    static constexpr std::optional<update::Outcome> kept = std::nullopt;
    int finish(update::Ending ending, std::optional<update::Outcome> result);

    platform::Clock clock;
    // What was learned of this loader's replies in this update.
    update::ReplyReader replies;
    update::Phase phase_ = update::Phase::loader;  // the phase under way (update thread only)
};
