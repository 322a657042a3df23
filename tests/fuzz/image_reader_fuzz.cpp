// Arbitrary bytes as an image file: the reader, count_data_bytes and the boot-table parser must
// not crash or hang, and agree with each other and with an independent model of the format.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "image/boot_table_parse.h"
#include "image/image_file.h"
#include "image_model.h"
#include "update/update_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    const char* path = file.hold(data, size);

    image::ReadResult read = image::read_image_file(path);
    FUZZ_CHECK(read.status == image::ReadStatus::ok || read.status == image::ReadStatus::no_etx, "status %d",
               static_cast<int>(read.status));
    FUZZ_CHECK(CUpdateJob::count_data_bytes(path) == static_cast<int>(read.data.size()), "count_data_bytes");

    ModelImage model = model_read(data, size);
    FUZZ_CHECK(model.whole == (read.status == image::ReadStatus::ok), "whole: model %d, library %d", model.whole,
               static_cast<int>(read.status));
    FUZZ_CHECK(model.data == read.data, "tokens differ from the model (%zu vs %zu)", model.data.size(),
               read.data.size());

    image::BootTable table = image::parse_boot_table(read.data);
    ModelTable expected = model_table(read.data);
    bool model_whole = read.data.size() >= 22 && (expected.ended || expected.at_boundary);
    FUZZ_CHECK(table.whole() == model_whole, "whole table: parser %d, model %d", table.whole(), model_whole);
    std::vector<image::BootBlock> blocks = image::list_blocks(read.data);
    FUZZ_CHECK(table.block_count == blocks.size(), "%zu blocks counted, %zu walked", table.block_count, blocks.size());
    FUZZ_CHECK(blocks.size() == expected.blocks.size(), "%zu blocks, the model %zu", blocks.size(),
               expected.blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const image::BootBlock& b = blocks[k];
        FUZZ_CHECK(b.address == expected.blocks[k].address, "block %zu address", k);
        FUZZ_CHECK(b.held == expected.blocks[k].data.size(), "block %zu holds %zu, the model %zu", k, b.held,
                   expected.blocks[k].data.size());
        FUZZ_CHECK(b.data_start() + b.held <= read.data.size(), "block %zu runs past the data", k);
    }
    return 0;
}
