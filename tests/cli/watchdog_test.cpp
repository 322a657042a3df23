// The watchdog's rule: each step is allowed the time its exchanges can take, plus the answer time-out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_check.h"
#include "image_builder.h"
#include "watchdog.h"

using namespace cli;

namespace {

// The word counts of a block layout written as in the shared table: "64,1*20" is one block of
// 64 words, then twenty of one word.
std::vector<std::uint32_t> word_counts(const std::string& layout) {
    std::vector<std::uint32_t> words;
    std::stringstream items(layout);
    std::string item;
    while (std::getline(items, item, ',')) {
        auto star = item.find('*');
        std::uint32_t w = static_cast<std::uint32_t>(std::stoul(item.substr(0, star)));
        std::size_t times = star == std::string::npos ? 1 : std::stoul(item.substr(star + 1));
        words.insert(words.end(), times, w);
    }
    return words;
}

// A firmware's data bytes: a whole boot table of blocks of these word counts.
Bytes firmware_of(const std::vector<std::uint32_t>& words) {
    std::vector<TableBlock> blocks;
    std::uint32_t address = 0x3E0000;
    for (std::uint32_t w : words) {
        blocks.push_back({address, Bytes(2 * static_cast<std::size_t>(w), 0x5A)});
        address += w;
    }
    return boot_table(blocks);
}

}  // namespace

TEST(Watchdog, AllowanceOfEachStepAsTheSharedTable) {
    std::ifstream table(OSTRANA_WATCHDOG_TABLE);
    ASSERT_TRUE(table) << OSTRANA_WATCHDOG_TABLE;
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        if (line.rfind("least ", 0) == 0) {
            std::string word;
            double least = 0;
            in >> word >> least;
            EXPECT_EQ(min_answer_timeout, least);
            EXPECT_FALSE(answer_timeout_allowed(least - 0.1));
            EXPECT_TRUE(answer_timeout_allowed(least));
            EXPECT_TRUE(answer_timeout_allowed(0));
            continue;
        }
        double answer = 0, expected = 0;
        int state = 0, progress = 0;
        std::size_t loader = 0, firmware = 0;
        std::string blocks;
        ASSERT_TRUE(in >> answer >> state >> progress >> loader >> firmware >> blocks >> expected) << line;
        StepPlan plan(loader, firmware);  // "-": the layout is not known
        if (blocks != "-") {
            Bytes data = firmware_of(word_counts(blocks));
            EXPECT_EQ(data.size(), firmware) << "the firmware's size in " << line;
            plan = StepPlan(loader, data);
        }
        EXPECT_NEAR(step_allowance(plan, state, progress, answer), expected, 1e-6) << line;
        ++rows;
    }
    EXPECT_GT(rows, 0);
}

TEST(Watchdog, StopsOnlyWhenAStepOutlastsItsAllowance) {
    // one erase step: its exchange (at most 0.862 s) and the 2 s answer time-out
    StallWatch w(2.0, StepPlan(1000, firmware_of({64})));
    EXPECT_FALSE(w.observe(3, 40, 0.0));
    EXPECT_FALSE(w.observe(3, 40, 2.5));
    EXPECT_FALSE(w.observe(3, 60, 2.9));  // progress moved: the clock starts again
    EXPECT_FALSE(w.observe(3, 60, 5.7));
    EXPECT_TRUE(w.observe(3, 60, 5.8));
    EXPECT_EQ(w.reason(), "no answer to the erase of sector D for 2 s");
    StallWatch never(0);
    EXPECT_FALSE(never.observe(3, 40, 0.0));
    EXPECT_FALSE(never.observe(3, 40, 1e6));
}

TEST(Watchdog, AStepOfManyBlocksIsAllowedTheirTime) {
    // 62.5 MiB in blocks of 65535 words: one percent is about 5200 chunks, far more than a minute
    // of answered exchanges; the old rule (a minute per percent) stopped such updates.
    StallWatch w(60, StepPlan(1000, firmware_of(std::vector<std::uint32_t>(500, 65535))));
    EXPECT_FALSE(w.observe(4, 50, 0));
    EXPECT_FALSE(w.observe(4, 50, 5200 * 1.1));  // 5200 chunks answered "OK\r" after each read's time-out
    EXPECT_TRUE(w.observe(4, 50, 5300 * 2.111 + 60));
}

TEST(Watchdog, PlansTheImagesFiles) {
    // as flash and demo make it from the images they checked
    image::ImageCheck loader = image::check_image(OSTRANA_SAMPLE_LOADER, image::ImageRole::loader);
    image::ImageCheck firmware = image::check_image(OSTRANA_SAMPLE_FIRMWARE, image::ImageRole::firmware);
    ASSERT_TRUE(loader.ok() && firmware.ok());
    StepPlan plan(loader.data.size(), firmware.data);
    EXPECT_GT(plan.work_seconds(4, 0), 0.9);  // the first block's address at least
    EXPECT_LT(plan.work_seconds(4, 0), 600);
    EXPECT_GT(StepPlan().work_seconds(4, 0), 3600 * 24);  // no images: the densest layout of the largest
}

TEST(Watchdog, NamesWhatWasAwaited) {
    // the library shows a sector's progress before it sends that sector's erase
    const std::pair<int, char> sectors[] = {{0, 'A'},  {20, 'B'}, {40, 'C'}, {60, 'D'}, {80, 'E'},
                                            {85, 'G'}, {90, 'H'}, {95, 'I'}, {97, 'J'}, {100, 'J'}};
    for (const auto& s : sectors) EXPECT_EQ(erase_sector_at(s.first), s.second) << s.first;
    EXPECT_EQ(awaited_words(4, 35), "a data frame or its write at 35 % of the firmware");
    EXPECT_EQ(awaited_words(2, 0), "the identification of the loader");
    EXPECT_EQ(awaited_words(0, 0), "the start of the update");
}
