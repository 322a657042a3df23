#include "update/update_job.h"

#include "image/image_check.h"
#include "image/image_file.h"

CUpdateJob::CUpdateJob(serial::CComPort& bound_port)
    : CUpdateJob(serial::port_line(bound_port), platform::system_clock()) {}

CUpdateJob::CUpdateJob(serial::Line bound_line, platform::Clock bound_clock) : line(bound_line), clock(bound_clock) {}

CUpdateJob::~CUpdateJob() = default;

void CUpdateJob::set_paths(const char* loader, const char* firmware) {
    loader_path.assign(loader ? loader : "");
    firmware_path.assign(firmware ? firmware : "");
}

void CUpdateJob::reset() {
    std::string().swap(loader_path);  // nothing held: the job's storage outlives the unload
    std::string().swap(firmware_path);
    progress.store(0);
    state.store(update::idle_state_code());
    running.store(0);
    byte_count = 0;
    result.store(update::no_result_code());
    std::vector<unsigned char>().swap(loader_image);
    std::vector<unsigned char>().swap(firmware_image);
}

int CUpdateJob::count_data_bytes(const char* path) {
    image::ReadResult read = image::read_image_file(path);
    return static_cast<int>(read.data.size());
}

update::Outcome CUpdateJob::read_images() {
    using update::Outcome;
    // Both files are read whole and checked here, so a file that would fail is refused before
    // the first byte goes out, and what the phases send is what was checked.
    auto stop = [this] { return stop_requested(); };
    image::ImageCheck loader = image::judge_image(loader_path.c_str(), image::ImageRole::loader, stop);
    if (loader.verdict == image::Verdict::stopped) return Outcome::stopped;
    if (!loader.ok()) return Outcome::image_refused;
    image::ImageCheck firmware = image::judge_image(firmware_path.c_str(), image::ImageRole::firmware, stop);
    if (firmware.verdict == image::Verdict::stopped) return Outcome::stopped;
    if (!firmware.ok()) return Outcome::image_refused;
    loader_image = std::move(loader.data);
    firmware_image = std::move(firmware.data);
    return Outcome::ok;
}

void CUpdateJob::set_progress(std::uint32_t done) {
    // double precision, quotient first, then truncated toward zero
    if (done >= byte_count) {  // also a file that grew since it was counted
        progress.store(100);
        return;
    }
    double share = static_cast<double>(done) / static_cast<double>(byte_count);
    progress.store(static_cast<int>(share * 100.0));
}

update::Outcome CUpdateJob::publish(update::Outcome outcome) {
    // A failure ends the update: decided here, in one step against a stop by the host, so that the
    // one result stored is the one the update ends with.
    if (outcome != update::Outcome::ok && activity::wind_down(ticket)) outcome = update::Outcome::stopped;
    result.store(update::result_code(outcome));
    return outcome;
}

void CUpdateJob::begin(update::Phase phase) {
    phase_ = phase;
    progress.store(0);
    state.store(update::phase_state_code(phase));
}

int CUpdateJob::finish(update::Ending ending, std::optional<update::Outcome> outcome) {
    // One step decides between the stop and the end: a stop after it no longer reaches the update.
    // (A phase that stored a failure has taken that step already, and stored "stopped" if the stop
    // was first.)
    if (activity::wind_down(ticket)) {
        ending = update::Ending::failed;
        if (outcome) outcome = update::Outcome::stopped;
    }
    // The run flag and the result go before the final state: a host that sees the state
    // finds the result in place.
    running.store(0);
    std::vector<unsigned char>().swap(loader_image);  // an image may be large: not kept after the update
    std::vector<unsigned char>().swap(firmware_image);
    if (outcome) result.store(update::result_code(*outcome));
    state.store(update::ending_state_code(phase_, ending));
    return 0;
}

void CUpdateJob::end_unexpectedly() {
    // Reported as the file error: what could not be held (an image) is the likely cause.
    finish(update::Ending::failed, update::Outcome::image_refused);
}

int CUpdateJob::run() {
    using update::Ending;
    using update::Exchange;
    using update::Outcome;
    using update::Phase;
    result.store(update::no_result_code());
    begin_replies();
    begin(Phase::loader);
    if (!line.is_open()) return finish(Ending::in_phase, Outcome::port_closed);

    // Nothing is sent unless both images passed; a refused image is the file error.
    Outcome read = read_images();
    if (read != Outcome::ok || stopped_by_host())
        return finish(Ending::failed, read == Outcome::ok ? Outcome::stopped : read);

    // Each phase keeps its own outcome (phases 1 and 4 have stored it); a stop by the host ends
    // the update before the next phase, whatever the phase made of the wait it cut short.
    if (download_loader(loader_image) != Outcome::ok) return finish(Ending::failed, kept);
    if (stopped_by_host()) return finish(Ending::failed, Outcome::stopped);

    begin(Phase::identify);
    if (identify_loader() != Exchange::accepted || stopped_by_host()) return finish(Ending::failed, Outcome::no_answer);

    begin(Phase::erase);
    Outcome erase = erase_flash();
    if (erase != Outcome::ok || stopped_by_host()) {
        // A sector that refused carries no result; what the reply wait `end` or an early end
        // found does.
        bool told = erase == Outcome::erase_ended || erase == Outcome::stray_bytes || erase == Outcome::odd_reply;
        return finish(Ending::failed, told ? erase : Outcome::no_answer);
    }

    begin(Phase::program);
    if (program_firmware(firmware_image) != Outcome::ok) return finish(Ending::failed, kept);
    if (stopped_by_host()) return finish(Ending::failed, Outcome::stopped);

    return finish(Ending::completed, Outcome::completed);
}
