// Arbitrary bytes as the loader image (phase 1, against an echoing ROM) and as the firmware
// image (phase 4, against a loader that accepts everything), on a scripted line.
// Checked: in phase 1 the data bytes sent equal the image's count, in order, when the file is
// whole, and nothing is sent otherwise; in phase 4 every frame is well formed (n 1..128,
// CRC right), the frames carry the table's blocks in order, nothing after the terminating
// zero word count is sent, and a success means the whole table was sent.
// OSTRANA_FUZZ_ALLOW_UNENDED_TABLE=1 turns the last check off (to fuzz past that fault).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/crc16.h"
#include "fuzz_file.h"
#include "image_model.h"
#include "scripted_port.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

using Bytes = std::vector<unsigned char>;

void check_phase1(CUpdateJob& job, const char* path, const ModelImage& model) {
    scripted::reset(scripted::Mode::rom);
    job.running.store(1);
    int outcome = job.download_loader(path);
    const Bytes& w = scripted::written();
    if (!model.whole) {
        FUZZ_CHECK(outcome == -1 && w.empty(), "an image without ETX: outcome %d, %zu bytes sent", outcome, w.size());
        return;
    }
    FUZZ_CHECK(outcome == 0, "an echoing ROM, outcome %d", outcome);
    FUZZ_CHECK(!w.empty() && w[0] == 'A', "no opening A");
    std::size_t n = model.data.size();
    FUZZ_CHECK(static_cast<int>(n) == CUpdateJob::count_data_bytes(path), "count");
    FUZZ_CHECK(w.size() >= 1 + n, "%zu bytes sent for %zu data bytes", w.size(), n);
    FUZZ_CHECK(std::equal(model.data.begin(), model.data.end(), w.begin() + 1), "the data bytes sent differ");
    std::size_t zeros = w.size() - 1 - n;
    FUZZ_CHECK(zeros == 0 || zeros == 10, "%zu zero bytes after the data", zeros);
    for (std::size_t i = 1 + n; i < w.size(); ++i) FUZZ_CHECK(w[i] == 0, "a nonzero byte after the data");
    FUZZ_CHECK(job.progress.load() >= 0 && job.progress.load() <= 100, "progress %d", job.progress.load());
}

void check_phase4(CUpdateJob& job, const char* path, const ModelImage& model) {
    scripted::reset(scripted::Mode::loader);
    job.running.store(1);
    int outcome = job.program_firmware(path);
    const Bytes& w = scripted::written();
    if (!model.whole) {
        FUZZ_CHECK(outcome == -1 && w.empty(), "an image without ETX: outcome %d, %zu bytes sent", outcome, w.size());
        return;
    }
    ModelTable table = model_table(model.data);
    // A table that ends inside a header or a block is not a whole image: its end would be lost.
    int expected_outcome = table.ended || table.at_boundary ? 0 : -1;
    FUZZ_CHECK(outcome == expected_outcome, "a loader that accepts everything, outcome %d, not %d", outcome,
               expected_outcome);

    // Walk the wire: SA<decimal>\r, then per chunk SD n data crc_hi crc_lo \r and WD\r.
    std::size_t i = 0;
    std::vector<std::pair<std::uint32_t, Bytes>> sent;
    while (i < w.size()) {
        FUZZ_CHECK(i + 2 <= w.size(), "a cut command at %zu", i);
        if (w[i] == 'S' && w[i + 1] == 'A') {
            std::size_t cr = i + 2;
            std::uint64_t address = 0;
            while (cr < w.size() && w[cr] != '\r') {
                FUZZ_CHECK(w[cr] >= '0' && w[cr] <= '9', "SA with a non-digit");
                address = address * 10 + (w[cr] - '0');
                ++cr;
            }
            FUZZ_CHECK(cr < w.size() && cr > i + 2 && cr - i - 2 <= 10, "SA badly ended");
            sent.push_back({static_cast<std::uint32_t>(address), {}});
            i = cr + 1;
        } else if (w[i] == 'S' && w[i + 1] == 'D') {
            FUZZ_CHECK(!sent.empty(), "SD before any SA");
            FUZZ_CHECK(i + 3 <= w.size(), "SD cut");
            std::size_t n = w[i + 2];
            FUZZ_CHECK(n >= 1 && n <= 128, "SD with n = %zu", n);
            FUZZ_CHECK(i + 6 + n <= w.size(), "SD cut");
            std::uint32_t crc = crc16(w.data() + i + 3, n);
            FUZZ_CHECK(w[i + 3 + n] == (crc >> 8) && w[i + 4 + n] == (crc & 0xFF), "SD with a wrong CRC");
            FUZZ_CHECK(w[i + 5 + n] == '\r', "SD not ended by CR");
            sent.back().second.insert(sent.back().second.end(), w.begin() + i + 3, w.begin() + i + 3 + n);
            i += 6 + n;
            FUZZ_CHECK(i + 3 <= w.size() && std::memcmp(w.data() + i, "WD\r", 3) == 0, "SD not followed by WD");
            i += 3;
        } else {
            FUZZ_CHECK(false, "an unknown command at %zu", i);
        }
    }

    // The frames carry the blocks with data, in order; only a block cut off by the end of the
    // data may be short, by its last partial chunk.
    std::vector<const ModelBlock*> expected;
    for (const ModelBlock& b : table.blocks)
        if (!b.data.empty()) expected.push_back(&b);
    FUZZ_CHECK(sent.size() == expected.size(), "%zu blocks sent, %zu in the table", sent.size(), expected.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const ModelBlock& b = *expected[k];
        FUZZ_CHECK(sent[k].first == b.address, "block %zu at %u, not %u", k, sent[k].first, b.address);
        bool last_cut = k + 1 == sent.size() && !table.ended;
        if (last_cut) {
            FUZZ_CHECK(sent[k].second.size() <= b.data.size() &&
                           std::equal(sent[k].second.begin(), sent[k].second.end(), b.data.begin()),
                       "the cut block's data differ");
        } else {
            FUZZ_CHECK(sent[k].second == b.data, "block %zu: %zu bytes sent of %zu", k, sent[k].second.size(),
                       b.data.size());
        }
    }
    FUZZ_CHECK(job.progress.load() >= 0 && job.progress.load() <= 100, "progress %d", job.progress.load());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    static CComPort port;
    static CUpdateJob job(port);
    static bool opened = port.open(1) == 1;
    FUZZ_CHECK(opened, "the scripted port did not open");
    const char* path = file.hold(data, size);
    ModelImage model = model_read(data, size);
    check_phase1(job, path, model);
    check_phase4(job, path, model);
    return 0;
}
