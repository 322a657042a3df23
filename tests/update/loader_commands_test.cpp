#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "checksum/crc16.h"
#include "pty_peer.h"
#include "serial/com_port.h"
#include "update/update_job.h"

namespace {

using update::Exchange;
using update::Outcome;

using Clock = std::chrono::steady_clock;

class LoaderCommandsTest : public ::testing::Test {
protected:
    static constexpr int com = 8;
    PtyPeer peer{com};
    CComPort port;
    CUpdateJob job{port};

    void SetUp() override {
        ASSERT_EQ(port.open(com), com);
        job.running.store(1);
    }
    void TearDown() override { port.release(); }
};

TEST(ToText, Decimal) {
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {4096, "4096"}, {4161536, "4161536"}, {4294967295u, "4294967295"}};
    for (const Case& c : cases) {
        char buffer[11];
        CUpdateJob::to_text(buffer, c.value, 10);
        EXPECT_STREQ(buffer, c.text);
    }
    char hex[9];
    CUpdateJob::to_text(hex, 0x3F8000, 16);
    EXPECT_STREQ(hex, "3F8000");
    char binary[33];
    CUpdateJob::to_text(binary, 4294967295u, 2);
    EXPECT_STREQ(binary, std::string(32, '1').c_str());
}

TEST_F(LoaderCommandsTest, DataFrameCarriesCountDataAndChecksumHighByteFirst) {
    for (int n : {1, 2, 127, 128}) {
        ScriptedController controller(peer, [](const std::string&) { return std::string("OK\r\n>"); });
        unsigned char data[128];
        for (int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(0xF0 - i);
        EXPECT_EQ(job.send_block(data, static_cast<std::uint8_t>(n)), Exchange::accepted);
        std::uint32_t crc = crc16(data, n);
        std::string expected = "SD";
        expected += static_cast<char>(n);
        expected.append(reinterpret_cast<char*>(data), n);
        expected += static_cast<char>(crc >> 8);
        expected += static_cast<char>(crc & 0xFF);
        expected += '\r';
        std::vector<std::string> received = controller.commands();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].size(), static_cast<std::size_t>(n + 6));
        EXPECT_EQ(received[0], expected) << n;
    }
}

TEST_F(LoaderCommandsTest, ReplyJudgementOfDataAndWriteCommands) {
    struct Case {
        const char* reply;
        bool passes;
    } cases[] = {{"OK\r\n>", true}, {"OK", true}, {"OK\r", true}, {"OKAY!", true},
                 {"ok\r\n>", false}, {"O", false}, {"ER\r\n>", false}, {" OK\r\n", false}};
    unsigned char data[2] = {1, 2};
    for (const Case& c : cases) {
        ScriptedController controller(peer, [&](const std::string&) { return std::string(c.reply); });
        EXPECT_EQ(job.send_block(data, 2) == Exchange::accepted, c.passes) << c.reply;
        EXPECT_EQ(job.write_data() == Exchange::accepted, c.passes) << c.reply;
        std::vector<std::string> seen = controller.commands();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1], "WD\r");
    }
    // No reply at all to a data frame fails after one read.
    ScriptedController silent(peer, [](const std::string&) { return std::string(); });
    EXPECT_EQ(job.send_block(data, 2), Exchange::refused);
}

TEST_F(LoaderCommandsTest, SetAddressPassesOnlyOnItsOwnEcho) {
    struct Case {
        std::uint32_t address;
        std::string command;
        std::string reply;
        Exchange expected;
    } cases[] = {
        {0, "SA0\r", "SA0\r", Exchange::accepted},
        {4096, "SA4096\r", "SA4096\r", Exchange::accepted},
        {4096, "SA4096\r", "SA4096\r\n>", Exchange::accepted},  // what follows the repeat is not compared
        {4096, "SA4096\r", "SA4096", Exchange::refused},        // the repeat must be whole, its CR included
        {4096, "SA4096\r", "SA4097\r", Exchange::refused},
        {4096, "SA4096\r", "", Exchange::refused},
        {123456789, "SA123456789\r", "SA123456789\rXYZ", Exchange::accepted},  // 12 characters compared
        {4294967295u, "SA4294967295\r", "SA4294967295#", Exchange::accepted},  // the CR is the 13th
        {4294967295u, "SA4294967295\r", "SA429496729\r", Exchange::refused},
    };
    for (const Case& c : cases) {
        ScriptedController controller(peer, [&](const std::string&) { return c.reply; });
        EXPECT_EQ(job.send_address(c.address), c.expected) << c.address << " / " << c.reply;
        EXPECT_EQ(controller.commands(), std::vector<std::string>{c.command});
    }
}

TEST_F(LoaderCommandsTest, IdentifyTriesFiveTimes) {
    struct Case {
        int bad_replies;
        std::string good;
        bool identified;
        std::size_t tries;
    } cases[] = {{0, "C:0105\r\n>", true, 1}, {0, "C:0105", true, 1},  {4, "C:0105XYZ", true, 5},
                 {5, "C:0105\r\n>", false, 5}, {0, "C:0104\r\n>", false, 5}, {0, "CS\r", false, 5}};
    for (const Case& c : cases) {
        int answered = 0;
        ScriptedController controller(peer, [&](const std::string& command) {
            EXPECT_EQ(command, "CS\r");
            return answered++ < c.bad_replies ? std::string("C:0100\r\n>") : c.good;
        });
        EXPECT_EQ(job.identify_loader() == Exchange::accepted, c.identified) << c.good << " after " << c.bad_replies;
        EXPECT_EQ(controller.commands().size(), c.tries);
    }
}

TEST_F(LoaderCommandsTest, EraseSectorsInOrderWithTheirProgress) {
    struct Case {
        const char* refused;  // the sector that answers "ER", or none
        Outcome expected;
        int progress;
        std::size_t sent;
    } cases[] = {{"", Outcome::ok, 100, 9},        {"EFC\r", Outcome::no_answer, 40, 3},
                 {"EFA\r", Outcome::no_answer, 0, 1}, {"EFH\r", Outcome::ok, 90, 7},
                 {"EFJ\r", Outcome::ok, 97, 9}};
    for (const Case& c : cases) {
        ScriptedController controller(peer, [&](const std::string& command) {
            return command == c.refused ? std::string("ER\r\n>") : std::string("OK\r\n>");
        });
        EXPECT_EQ(job.erase_flash(), c.expected) << c.refused;
        EXPECT_EQ(job.progress.load(), c.progress) << c.refused;
        std::vector<std::string> sent = controller.commands();
        EXPECT_EQ(sent.size(), c.sent) << c.refused;
        const char* order[] = {"EFA\r", "EFB\r", "EFC\r", "EFD\r", "EFE\r", "EFG\r", "EFH\r", "EFI\r", "EFJ\r"};
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], order[i]);
    }
}

TEST_F(LoaderCommandsTest, SilentControllerIsWaitedForUntilTheStop) {
    ScriptedController controller(peer, [](const std::string&) { return std::string(); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        job.running.store(0);
    });
    auto start = Clock::now();
    EXPECT_EQ(job.write_data(), Exchange::refused);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    stopper.join();
    EXPECT_GE(waited, 1400);  // well past one read: it kept waiting
    EXPECT_LT(waited, 1500 + 2000);
    // A stop during one of the first five erase commands fails the erase.
    job.running.store(0);
    EXPECT_EQ(job.erase_flash(), Outcome::no_answer);
}

TEST_F(LoaderCommandsTest, EraseOnAClosedPortSendsNothing) {
    port.close();
    job.progress.store(33);
    EXPECT_EQ(job.erase_flash(), Outcome::port_closed);
    EXPECT_EQ(job.progress.load(), 33);
}

}  // namespace
