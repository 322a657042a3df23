// Arbitrary bytes as the loader image and as the firmware image of an update on a scripted
// line: the images are read and checked first, then phase 1 runs against an echoing ROM and
// phase 4 against a loader that accepts everything.
// Checked: an image is refused exactly when the model says the update must refuse it, and then
// nothing is sent; in phase 1 the data bytes sent equal the image's, in order; in phase 4 every
// frame is well formed (n 1..128, CRC right), the frames carry the table's blocks in order and
// whole, and nothing after the terminating zero word count is sent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/crc16.h"
#include "fuzz_file.h"
#include "image_model.h"
#include "scripted_line.h"
#include "update/update_job.h"

namespace {

using Bytes = std::vector<unsigned char>;

void check_phase1(CUpdateJob& job, const Bytes& image) {
    scripted::reset(scripted::Mode::rom);
    job.running.store(1);
    update::Outcome outcome = job.download_loader(image);
    const Bytes& w = scripted::written();
    FUZZ_CHECK(outcome == update::Outcome::ok, "an echoing ROM, outcome %d", static_cast<int>(outcome));
    FUZZ_CHECK(!w.empty() && w[0] == 'A', "no opening A");
    std::size_t n = image.size();
    FUZZ_CHECK(w.size() >= 1 + n, "%zu bytes sent for %zu data bytes", w.size(), n);
    FUZZ_CHECK(std::equal(image.begin(), image.end(), w.begin() + 1), "the data bytes sent differ");
    std::size_t zeros = w.size() - 1 - n;
    FUZZ_CHECK(zeros == 10, "%zu zero bytes after the data", zeros);
    for (std::size_t i = 1 + n; i < w.size(); ++i) FUZZ_CHECK(w[i] == 0, "a nonzero byte after the data");
    FUZZ_CHECK(job.progress.load() == 100, "progress %d", job.progress.load());
}

void check_phase4(CUpdateJob& job, const Bytes& image, const ModelTable& table) {
    scripted::reset(scripted::Mode::loader);
    job.running.store(1);
    update::Outcome outcome = job.program_firmware(image);
    const Bytes& w = scripted::written();
    FUZZ_CHECK(outcome == update::Outcome::ok, "a loader that accepts everything, outcome %d",
               static_cast<int>(outcome));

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
            std::uint32_t crc = checksum::crc16(w.data() + i + 3, n);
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

    FUZZ_CHECK(sent.size() == table.blocks.size(), "%zu blocks sent, %zu in the table", sent.size(),
               table.blocks.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        FUZZ_CHECK(sent[k].first == table.blocks[k].address, "block %zu at %u, not %u", k, sent[k].first,
                   table.blocks[k].address);
        FUZZ_CHECK(sent[k].second == table.blocks[k].data, "block %zu: %zu bytes sent of %zu", k, sent[k].second.size(),
                   table.blocks[k].data.size());
    }
    FUZZ_CHECK(job.progress.load() == 100, "progress %d", job.progress.load());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    static CUpdateJob job(scripted::line(), scripted::clock());
    const char* path = file.hold(data, size);
    ModelImage model = model_read(data, size);
    ModelTable table = model_table(model.data);
    bool loader_passes = model.whole && !model.data.empty();
    bool firmware_passes = model.whole && model.data.size() >= 22 && (table.ended || table.at_boundary);

    // The same bytes as either image, beside a minimal other one: refused exactly as the model
    // says, and then the line carries nothing.
    static FuzzFile other;
    static const std::string table_without_blocks =
        "\x02"
        "AA 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\x03";
    const char* minimal = other.hold(reinterpret_cast<const unsigned char*>(table_without_blocks.data()),
                                     table_without_blocks.size());
    for (bool as_loader : {true, false}) {
        scripted::reset(scripted::Mode::rom);
        job.running.store(1);
        job.set_paths(as_loader ? path : minimal, as_loader ? minimal : path);
        update::Outcome read = job.read_images();
        bool passes = as_loader ? loader_passes : firmware_passes;
        FUZZ_CHECK((read == update::Outcome::ok) == passes, "as the %s image: read_images %d, the model says %s",
                   as_loader ? "loader" : "firmware", static_cast<int>(read), passes ? "it passes" : "refused");
        FUZZ_CHECK(read == update::Outcome::ok || read == update::Outcome::image_refused, "read_images %d",
                   static_cast<int>(read));
        FUZZ_CHECK(scripted::written().empty(), "bytes written while the images were read");
        if (read != update::Outcome::ok) continue;
        const Bytes& image = as_loader ? job.loader_image : job.firmware_image;
        FUZZ_CHECK(image == model.data, "the image read differs from the model");
        if (as_loader) {
            check_phase1(job, image);
        } else {
            check_phase4(job, image, table);
        }
    }
    return 0;
}
