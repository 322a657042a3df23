#include "update/update_job.h"

#include "serial/com_port.h"
#include "update/image_check.h"
#include "update/image_file.h"

CUpdateJob::CUpdateJob(CComPort& bound_port) : port(bound_port) {}

CUpdateJob::~CUpdateJob() = default;

void CUpdateJob::set_paths(const char* loader, const char* firmware) {
    loader_path.assign(loader ? loader : "");
    firmware_path.assign(firmware ? firmware : "");
}

void CUpdateJob::reset() {
    loader_path.clear();
    firmware_path.clear();
    progress.store(0);
    state.store(0);
    running.store(0);
    byte_count = 0;
    result.store(0);
    std::vector<unsigned char>().swap(loader_image);
    std::vector<unsigned char>().swap(firmware_image);
}

int CUpdateJob::count_data_bytes(const char* path) {
    image::ReadResult read = image::read_image_file(path);
    return static_cast<int>(read.data.size());
}

int CUpdateJob::hex_pair_to_byte(const char* token) { return image::hex_pair_to_byte(token); }

int CUpdateJob::read_images() {
    // Both files are read whole and checked here, so a file that would fail is refused before
    // the first byte goes out, and what the phases send is what was checked.
    auto stop = [this] { return stop_requested(); };
    image::ImageCheck loader = image::check_image(loader_path.c_str(), image::ImageRole::loader, stop);
    if (loader.read == image::ReadStatus::stopped) return -7;
    if (!loader.ok()) return -1;
    image::ImageCheck firmware = image::check_image(firmware_path.c_str(), image::ImageRole::firmware, stop);
    if (firmware.read == image::ReadStatus::stopped) return -7;
    if (!firmware.ok()) return -1;
    loader_image = std::move(loader.data);
    firmware_image = std::move(firmware.data);
    return 0;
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

void CUpdateJob::publish(int code) {
    // A failure ends the update: decided here, in one step against a stop by the host, so that the
    // one result stored is the one the update ends with.
    if (code < 0 && activity::wind_down(ticket)) code = -7;
    result.store(code);
}

int CUpdateJob::finish(int final_state, int failed_state, int final_result) {
    // One step decides between the stop and the end: a stop after it no longer reaches the update.
    // (A phase that stored a failure has taken that step already, and stored -7 if the stop was first.)
    if (activity::wind_down(ticket)) {
        final_state = failed_state;
        if (final_result != kept_result) final_result = -7;
    }
    // The run flag and the result go before the final state: a host that sees the state
    // finds the result in place.
    running.store(0);
    std::vector<unsigned char>().swap(loader_image);  // an image may be large: not kept after the update
    std::vector<unsigned char>().swap(firmware_image);
    if (final_result != kept_result) result.store(final_result);
    state.store(final_state);
    return 0;
}

void CUpdateJob::end_unexpectedly() {
    int at = state.load();
    int phase = at >= 1 && at <= 4 ? at : 1;
    finish(-phase, -phase, -1);
}

int CUpdateJob::run() {
    result.store(0);
    progress.store(0);
    state.store(1);
    if (port.is_open() != 0) return finish(1, -1, -2);

    // Nothing is sent unless both images passed; a refused image is the file error.
    int read = read_images();
    if (read != 0 || stopped_by_host()) return finish(-1, -1, read == 0 ? -7 : read);

    // Each phase keeps its own outcome (phases 1 and 4 have stored it); a stop by the host ends
    // the update before the next phase, whatever the phase made of the wait it cut short.
    int code = download_loader(loader_image);
    if (code != 0) return finish(-1, -1, kept_result);
    if (stopped_by_host()) return finish(-1, -1, -7);

    progress.store(0);
    state.store(2);
    bool identified = identify_loader();
    if (!identified || stopped_by_host()) return finish(-2, -2, 0);

    progress.store(0);
    state.store(3);
    code = erase_flash();
    if (code != 0 || stopped_by_host()) return finish(-3, -3, 0);

    progress.store(0);
    state.store(4);
    code = program_firmware(firmware_image);
    if (code != 0) return finish(-4, -4, kept_result);
    if (stopped_by_host()) return finish(-4, -4, -7);

    return finish(5, -4, 1);
}
