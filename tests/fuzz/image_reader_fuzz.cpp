// Arbitrary bytes as an image file: read_image, scan_image and count_data_bytes must not crash
// or hang, and agree with each other and with an independent model of the format.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "image_model.h"
#include "platform/file_reader.h"
#include "update/image_reader.h"
#include "update/update_job.h"

namespace {
class Collector : public ImageSink {
public:
    bool token(unsigned char byte) override {
        bytes.push_back(byte);
        return true;
    }
    std::vector<unsigned char> bytes;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    const char* path = file.hold(data, size);

    FileReader reader;
    FUZZ_CHECK(reader.open(path), "open");
    Collector collector;
    ImageEnd end = read_image(reader, collector);
    FUZZ_CHECK(end != ImageEnd::stopped, "a sink that never stops was stopped");

    ImageScan scan = scan_image(path);
    FUZZ_CHECK(scan.opened, "scan did not open");
    FUZZ_CHECK(scan.whole == (end == ImageEnd::etx), "scan and read disagree on the end");
    FUZZ_CHECK(scan.data_bytes == collector.bytes.size(), "scan counted %u, the sink got %zu", scan.data_bytes,
               collector.bytes.size());
    FUZZ_CHECK(CUpdateJob::count_data_bytes(path) == static_cast<int>(collector.bytes.size()), "count_data_bytes");

    ModelImage model = model_read(data, size);
    FUZZ_CHECK(model.whole == scan.whole, "whole: model %d, library %d", model.whole, scan.whole);
    FUZZ_CHECK(model.data == collector.bytes, "tokens differ from the model (%zu vs %zu)", model.data.size(),
               collector.bytes.size());
    return 0;
}
