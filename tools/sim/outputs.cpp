/*
 * Records a simulator run as a timestamped transcript, a raw copy of the host's bytes and two dump
 * files. open comes first: it empties the named files and keeps the dump paths, and an empty path
 * switches that output off. Host bytes, simulator bytes and commands all become transcript lines
 * through one flushed writer, while the raw file gets the host's bytes alone. The dumps can be
 * rewritten repeatedly, each replacing the last.
 */
#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "protocol.h"

namespace {
// Creates or empties the file, so an unwritable dump path is reported at startup and an old dump
// cannot pass for a new one.
bool touch(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

bool write_whole(const std::string& path, const std::string& text, std::string& error) {
    // Written beside the target and renamed, so a reader never sees half a dump.
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose writes out what is still buffered, so a full disk may show only here; the old dump is
    // then left in place.
    if (f && std::fclose(f) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
    }
    return ok;
}
}  // namespace

SimOutputs::~SimOutputs() {
    if (transcript_) std::fclose(transcript_);
    if (wire_ >= 0) ::close(wire_);
}

bool SimOutputs::open(const std::string& transcript, const std::string& wire_out, const std::string& flash_out,
                      const std::string& erased_out, std::string& error) {
    if (!transcript.empty()) {
        transcript_ = std::fopen(transcript.c_str(), "w");
        if (!transcript_) {
            error = "cannot write " + transcript + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!wire_out.empty()) {
        wire_ = ::open(wire_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (wire_ < 0) {
            error = "cannot write " + wire_out + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!flash_out.empty() && !touch(flash_out, error)) return false;
    if (!erased_out.empty() && !touch(erased_out, error)) return false;
    // Stored only once everything has opened, so after a failed open dumps writes nothing.
    flash_path_ = flash_out;
    erased_path_ = erased_out;
    return true;
}

void SimOutputs::line(std::int64_t ms, const char* kind, const std::string& text) {
    if (!transcript_) return;
    std::fprintf(transcript_, "%lld %s %s\n", static_cast<long long>(ms), kind, text.c_str());
    // Flushed per line, so a test following the transcript sees each event at once.
    std::fflush(transcript_);
}

void SimOutputs::host_bytes(std::int64_t ms, const std::uint8_t* bytes, std::size_t n) {
    if (wire_ >= 0) {
        std::size_t done = 0;
        while (done < n) {
            // A write may take only part of the bytes, so it loops; an error other than EINTR
            // gives up on the rest, and the transcript line is still written.
            ssize_t w = ::write(wire_, bytes + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
    }
    line(ms, "host", sim_hex(bytes, n));
}

void SimOutputs::sim_bytes(std::int64_t ms, const std::uint8_t* bytes, std::size_t n) {
    line(ms, "sim", sim_hex(bytes, n));
}

void SimOutputs::command(std::int64_t ms, const std::string& text) { line(ms, "cmd", text); }

bool SimOutputs::dumps(const std::string& flash_text, const std::string& erased_text, std::string& error) {
    bool ok = true;
    // The write stands before "&& ok" so that the second dump is tried even if the first failed;
    // if both fail, error holds the second message.
    if (!flash_path_.empty()) ok = write_whole(flash_path_, flash_text, error) && ok;
    if (!erased_path_.empty()) ok = write_whole(erased_path_, erased_text, error) && ok;
    return ok;
}
