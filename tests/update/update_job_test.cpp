// The update's phases against the simulator's controller in virtual time.
#include "update/update_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_stop.h"
#include "image_builder.h"
#include "pty_peer.h"
#include "simulated_line.h"
#include "status_printing.h"

namespace {

using update::Outcome;

// A job on a fresh simulated controller, allowed to go on.
struct Rig {
    explicit Rig(const FaultPlan& plan = FaultPlan{}) : sim(plan), job(sim.line(), sim.clock()) {
        job.running.store(1);
    }
    SimulatedLine sim;
    CUpdateJob job;
};

// The same, with the controller's loader already running (phase 4 on its own).
struct LoaderRig : Rig {
    explicit LoaderRig(const FaultPlan& plan = FaultPlan{}) : Rig(plan) { sim.start_loader(); }
};

class UpdateJobTest : public ::testing::Test {
protected:
    std::vector<std::string> files;
    void TearDown() override {
        for (const std::string& f : files) unlink(f.c_str());
    }
    std::string file(const std::string& text) {
        files.push_back(temp_file(text, "job"));
        return files.back();
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A loader image the simulated ROM takes: a boot table of one block.
const Bytes loader = boot_table({{0x8000, pattern(8, 1)}});  // 38 data bytes

TEST(LoaderDownload, EchoesEveryByteThenZeroBytesUntilOneIsNotEchoed) {
    FaultPlan plan;
    plan.zero_echoes = 2;
    Rig rig(plan);
    EXPECT_EQ(rig.job.download_loader(loader), Outcome::ok);
    EXPECT_EQ(rig.job.result.load(), 0);
    EXPECT_EQ(rig.job.progress.load(), 100);
    EXPECT_EQ(rig.job.byte_count, loader.size());
    EXPECT_EQ(hex_of(rig.sim.wire()), hex_of(concat({bytes_of("A"), loader, {0, 0, 0}})));
    // A second's pause after "A", the third zero byte's echo waited for, a second's pause.
    EXPECT_EQ(rig.sim.now(), 1000 + 510 + 1000);
}

TEST(LoaderDownload, Failures) {
    const long n = static_cast<long>(loader.size());
    struct Case {
        const char* name;
        FaultPlan plan;
        long cut_write_at;  // wire byte (1-based) whose write fails; 0: none
        Outcome outcome;
        int progress;
        Bytes wire;
        std::int64_t took_ms;
    } cases[] = {
        {"no echo of A",
         [] {
             FaultPlan p;
             p.no_a_echo = true;
             return p;
         }(),
         0, Outcome::no_a_echo, 0, bytes_of("A"), 510},
        {"a wrong echo of the second byte",
         [] {
             FaultPlan p;
             p.bad_echo_at = {2};
             return p;
         }(),
         0, Outcome::bad_echo, 5, concat({bytes_of("A"), {loader[0], loader[1]}}), 1000},
        {"no echo of the third byte",
         [] {
             FaultPlan p;
             p.no_echo_at = {3};
             return p;
         }(),
         0, Outcome::bad_echo, 7, concat({bytes_of("A"), {loader.begin(), loader.begin() + 3}}), 1000 + 510},
        {"no echo of the last byte",
         [] {
             FaultPlan p;
             p.no_last_echo = true;
             return p;
         }(),
         0, Outcome::ok, 100, concat({bytes_of("A"), loader, Bytes(10, 0)}), 1000 + 510 + 1000},
        // A byte that could not be written fails at once: no echo is waited for.
        {"the fourth byte's write fails", FaultPlan{}, 5, Outcome::bad_echo, 10,
         concat({bytes_of("A"), {loader.begin(), loader.begin() + 3}}), 1000},
        {"the last byte's write fails", FaultPlan{}, 1 + n, Outcome::bad_echo, 100,
         concat({bytes_of("A"), {loader.begin(), loader.end() - 1}}), 1000},
    };
    for (const Case& c : cases) {
        Rig rig(c.plan);
        if (c.cut_write_at) rig.sim.cut_write_at(c.cut_write_at);
        EXPECT_EQ(rig.job.download_loader(loader), c.outcome) << c.name;
        EXPECT_EQ(rig.job.result.load(), update::result_code(c.outcome)) << c.name;
        EXPECT_EQ(rig.job.progress.load(), c.progress) << c.name;
        EXPECT_EQ(hex_of(rig.sim.wire()), hex_of(c.wire)) << c.name;
        EXPECT_EQ(rig.sim.now(), c.took_ms) << c.name;
    }
}

TEST(LoaderDownload, AStopEndsTheWireAndThePauseAtOnce) {
    Bytes long_loader = boot_table({{0x8000, pattern(180, 1)}});
    {
        Rig during_bytes;
        HostStop host(during_bytes.job);
        during_bytes.sim.on_command([&](const std::string& command) {
            if (command == "rom byte 50") host.stop();  // while byte 50 is in flight
        });
        EXPECT_EQ(during_bytes.job.download_loader(long_loader), Outcome::ok);
        EXPECT_EQ(during_bytes.sim.wire().size(), 51u);  // "A" and 50 data bytes; the check follows the exchange
    }
    Rig during_pause;
    HostStop host(during_pause.job);
    during_pause.sim.at(400, [&] { host.stop(); });
    EXPECT_EQ(during_pause.job.download_loader(long_loader), Outcome::ok);
    EXPECT_EQ(hex_of(during_pause.sim.wire()), "41");
    EXPECT_EQ(during_pause.sim.now(), 400);
}

// Both images are read and checked before anything goes out: an image that would fail
// ends the update in state -1 with result -1, and the line carries nothing.
TEST_F(UpdateJobTest, ImagesThatWouldFailAreRefusedBeforeAnythingIsSent) {
    const std::string loader_file = file(ascii_hex(loader));
    const Bytes table = boot_table({{0x3F8000, pattern(400, 2)}});
    const std::string firmware = file(ascii_hex(table));
    Bytes cut_in_block(table.begin(), table.end() - 162);  // 120 of the block's 200 words
    Bytes cut_in_header(table.begin(), table.begin() + 25);
    struct Case {
        const char* name;
        std::string loader, firmware;
    } cases[] = {
        {"a missing loader", "/nonexistent/loader.hex", firmware},
        {"a missing firmware image", loader_file, "/nonexistent/firmware.hex"},
        {"a loader without ETX",
         file("\x02"
              "10 20\r\n30"),
         firmware},
        {"a firmware image without ETX", loader_file, file(ascii_hex(table).substr(0, 200))},
        {"a loader with LF-only lines", file(ascii_hex(pattern(40, 3), 16, "\n")), firmware},
        {"a loader with no data byte", file("\x02\r\n\x03"), firmware},
        {"a firmware image with LF-only lines", loader_file, file(ascii_hex(table, 16, "\n"))},
        {"a lower-case firmware image", loader_file,
         file("\x02"
              "aa 08 0b\r\n\x03")},
        {"a firmware table cut inside a block", loader_file, file(ascii_hex(cut_in_block))},
        {"a firmware table cut inside a header", loader_file, file(ascii_hex(cut_in_header))},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.job.set_paths(c.loader.c_str(), c.firmware.c_str());
        rig.job.run();
        EXPECT_EQ(rig.job.state.load(), -1) << c.name;
        EXPECT_EQ(rig.job.result.load(), -1) << c.name;
        EXPECT_EQ(hex_of(rig.sim.wire()), "") << c.name;
    }
}

// Reading watches the stop: a stop while a huge file is read ends the update at once.
TEST_F(UpdateJobTest, AStopWhileTheImagesAreReadEndsTheUpdate) {
    std::string huge = file("");
    ASSERT_EQ(truncate(huge.c_str(), off_t{4} << 30), 0);  // 4 GiB of NUL bytes, holding no disk
    Rig rig;
    HostStop host(rig.job);
    rig.job.set_paths(huge.c_str(), huge.c_str());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host.stop();
    });
    auto started = std::chrono::steady_clock::now();
    rig.job.run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stopper.join();
    EXPECT_EQ(rig.job.state.load(), -1);
    EXPECT_EQ(rig.job.result.load(), -7);
    EXPECT_LT(seconds, 2.0) << "the stop came after 0.05 s";  // reading all of it takes far longer
    EXPECT_EQ(hex_of(rig.sim.wire()), "");
}

TEST_F(UpdateJobTest, AWholeUpdateProgramsTheFlash) {
    Bytes data = pattern(300, 5);
    Rig rig;
    rig.job.set_paths(file(ascii_hex(loader)).c_str(), file(ascii_hex(boot_table({{0x3F4000, data}}))).c_str());
    rig.job.run();
    EXPECT_EQ(rig.job.state.load(), 5);
    EXPECT_EQ(rig.job.result.load(), 1);
    EXPECT_EQ(rig.job.running.load(), 0);
    for (std::size_t i = 0; i < data.size(); i += 2)
        ASSERT_EQ(rig.sim.flash().read(0x3F4000 + static_cast<std::uint32_t>(i / 2)), data[i] | (data[i + 1] << 8))
            << i;
}

TEST(Phases, ThePortClosedBeforeAPhase) {
    Rig rig;
    rig.sim.close();
    EXPECT_EQ(rig.job.download_loader(loader), Outcome::port_closed);
    EXPECT_EQ(rig.job.result.load(), -2);
    EXPECT_EQ(rig.job.program_firmware(boot_table({})), Outcome::port_closed);
}

TEST(Phases, RunOnAClosedPortEndsInStateOne) {
    Rig rig;
    rig.sim.close();
    rig.job.set_paths("/nonexistent/a", "/nonexistent/b");
    rig.job.run();
    EXPECT_EQ(rig.job.state.load(), 1);
    EXPECT_EQ(rig.job.result.load(), -2);
    EXPECT_EQ(rig.job.running.load(), 0);
}

// The firmware side, as the simulated loader decodes it.
using Commands = std::vector<std::string>;

TEST(ProgramFirmware, BootTableBlocksBecomeAddressFramesAndWrites) {
    struct Case {
        const char* name;
        Bytes table;
        Commands commands;
    } cases[] = {
        {"16 words at 0x3F8000", boot_table({{0x3F8000, pattern(32, 1)}}), {"SA 4161536", "SD 32 crc ok", "WD ok"}},
        {"64 words", boot_table({{0x3F4000, pattern(128, 2)}}), {"SA 4145152", "SD 128 crc ok", "WD ok"}},
        {"65 words",
         boot_table({{0x3F4000, pattern(130, 3)}}),
         {"SA 4145152", "SD 128 crc ok", "WD ok", "SD 2 crc ok", "WD ok"}},
        {"two blocks of one word",
         boot_table({{0x100, pattern(2, 4)}, {0x200, pattern(2, 5)}}),
         {"SA 256", "SD 2 crc ok", "WD ok", "SA 512", "SD 2 crc ok", "WD ok"}},
        {"preamble only", Bytes(22, 0), {}},
        {"no block", boot_table({}), {}},
        // stray bytes after the table's end are not sent
        {"bytes after the zero word count",
         concat({boot_table({{0x3F4000, pattern(4, 1)}}), {0x55, 0x66, 0x77}}),
         {"SA 4145152", "SD 4 crc ok", "WD ok"}},
        {"no zero word count, ending at a block",
         boot_table({{0x3F4000, pattern(4, 1)}}, 0x3F7FF6, false),
         {"SA 4145152", "SD 4 crc ok", "WD ok"}},
    };
    for (const Case& c : cases) {
        LoaderRig rig;
        EXPECT_EQ(rig.job.program_firmware(c.table), Outcome::ok) << c.name;
        EXPECT_EQ(rig.job.progress.load(), 100) << c.name;
        EXPECT_EQ(rig.sim.commands(), c.commands) << c.name;
    }
}

TEST(ProgramFirmware, FramesCarryTheBlockDataInOrderAndEachAddressCostsOneReadTimeOut) {
    Bytes data = pattern(130, 9);
    LoaderRig rig;
    EXPECT_EQ(rig.job.program_firmware(boot_table({{0x3F4000, data}})), Outcome::ok);
    for (std::size_t i = 0; i < data.size(); i += 2)
        EXPECT_EQ(rig.sim.flash().read(0x3F4000 + static_cast<std::uint32_t>(i / 2)), data[i] | (data[i + 1] << 8))
            << i;
    // The repeat of "SA4145152\r" is shorter than the 15 bytes read: its read runs out. The
    // other replies are whole.
    EXPECT_EQ(rig.sim.now(), 650);
}

TEST(ProgramFirmware, RefusedFrameFailedWriteAndWrongAddress) {
    Bytes table = boot_table({{0x3F4000, pattern(300, 1)}, {0x3F6000, pattern(4, 2)}});
    auto refused_frame = [] {
        FaultPlan p;
        p.refuse_frame = {2};
        return p;
    };
    auto failed_wd = [] {
        FaultPlan p;
        p.bad_wd = {1};
        return p;
    };
    struct Case {
        const char* name;
        FaultPlan plan;
        int wrong_address;  // 1-based "SA" answered with another address; 0: none
        long cut_write_at;
        Commands commands;
        int running;
        std::int64_t took_ms;
    } cases[] = {
        {"a refused frame",
         refused_frame(),
         0,
         0,
         {"SA 4145152", "SD 128 crc ok", "WD ok", "SD 128 crc ok refused", "WD no frame"},
         0,
         650},
        {"a failed write", failed_wd(), 0, 0, {"SA 4145152", "SD 128 crc ok", "WD refused"}, 1, 650},
        // the loader did not take the address: none of the block's data goes out
        {"the first address not taken", FaultPlan{}, 1, 0, {"SA 4145152"}, 1, 650},
        {"the second address not taken",
         FaultPlan{},
         2,
         0,
         {"SA 4145152", "SD 128 crc ok", "WD ok", "SD 128 crc ok", "WD ok", "SD 44 crc ok", "WD ok", "SA 4153344"},
         1,
         1300},
        // "WD\r" begins at wire byte 145 (after "SA4145152\r" and a 134-byte frame): not sent
        // whole, it fails at once, without a wait for its reply.
        {"WD not written", FaultPlan{}, 0, 145, {"SA 4145152", "SD 128 crc ok"}, 1, 650},
    };
    for (const Case& c : cases) {
        LoaderRig rig(c.plan);
        int addresses = 0;
        rig.sim.rewrite([&](const std::string& command, std::vector<std::uint8_t>& reply) {
            if (command.rfind("SA ", 0) == 0 && ++addresses == c.wrong_address) reply = bytes_of("SA1\r\n>");
        });
        if (c.cut_write_at) rig.sim.cut_write_at(c.cut_write_at);
        EXPECT_EQ(rig.job.program_firmware(table), Outcome::block_refused) << c.name;
        EXPECT_EQ(rig.job.result.load(), -6) << c.name;
        EXPECT_EQ(rig.job.running.load(), c.running) << c.name;
        EXPECT_EQ(rig.sim.commands(), c.commands) << c.name;
        EXPECT_EQ(rig.sim.now(), c.took_ms) << c.name;
    }
}

TEST(ProgramFirmware, AnAddressReplyThatIsNoRepeatLetsTheBlockGoOn) {
    // Loaders that answer "SA" with something other than its repeat write the data all the same.
    const Bytes data = pattern(130, 3);
    for (const char* reply : {"OK\r", "\r\n>", ""}) {
        LoaderRig rig;
        rig.sim.rewrite([&](const std::string& command, std::vector<std::uint8_t>& bytes) {
            if (command.rfind("SA ", 0) == 0) bytes = bytes_of(reply);
        });
        EXPECT_EQ(rig.job.program_firmware(boot_table({{0x3F4000, data}})), Outcome::ok) << reply;
        EXPECT_EQ(rig.job.result.load(), 0) << reply;
        EXPECT_EQ(rig.sim.commands(), (Commands{"SA 4145152", "SD 128 crc ok", "WD ok", "SD 2 crc ok", "WD ok"}))
            << reply;
        EXPECT_EQ(rig.sim.flash().read(0x3F4040), data[128] | (data[129] << 8)) << reply;
    }
}

TEST(ProgramFirmware, StopInTheMiddleOfABlockDropsTheGatheredBytes) {
    LoaderRig rig;
    HostStop host(rig.job);
    rig.sim.on_command([&](const std::string& command) {
        if (command == "WD ok") host.stop();
    });
    EXPECT_EQ(rig.job.program_firmware(boot_table({{0x3F4000, pattern(300, 1)}})), Outcome::ok);
    EXPECT_EQ(rig.sim.commands(), (Commands{"SA 4145152", "SD 128 crc ok", "WD ok"}));
}

}  // namespace

namespace {

// A fault plan with one change made, for a table of cases.
template <typename Change>
FaultPlan plan(Change change) {
    FaultPlan p;
    change(p);
    return p;
}

// The device hangs up (an adapter pulled out) while the update waits for a reply that will not
// come: every wait ends at once, and the update ends as that phase ends for a missing reply.
TEST_F(UpdateJobTest, AHangUpEndsEveryWaitAtOnce) {
    using update::Phase;
    struct Case {
        const char* wait;
        FaultPlan plan;
        const char* command;  // the hang-up comes 100 ms after this command (nullptr: at 100 ms)
        const char* silent;   // the commands beginning so are not answered (nullptr: all are)
        Phase failed;
        Outcome result;
    };
    const Case cases[] = {
        {"the echo of \"A\"", plan([](FaultPlan& p) { p.no_a_echo = true; }), nullptr, nullptr, Phase::loader,
         Outcome::no_a_echo},
        {"a loader byte's echo", plan([](FaultPlan& p) { p.no_echo_at = {10}; }), "rom byte 10", nullptr, Phase::loader,
         Outcome::bad_echo},
        {"the loader's identity", FaultPlan{}, "CS", "CS", Phase::identify, Outcome::no_answer},
        {"a required sector's erase", plan([](FaultPlan& p) { p.silent_erase = "C"; }), "EFC silent", nullptr,
         Phase::erase, Outcome::no_answer},
        // The last sectors' erase may fail; the address that follows then brings no echo.
        {"a last sector's erase", plan([](FaultPlan& p) { p.silent_erase = "H"; }), "EFH silent", nullptr,
         Phase::program, Outcome::block_refused},
        {"a data frame's reply", FaultPlan{}, "SD", "SD", Phase::program, Outcome::block_refused},
        {"a write of data", plan([](FaultPlan& p) { p.silent_wd = {2}; }), "WD silent", nullptr, Phase::program,
         Outcome::block_refused},
    };
    const std::string loader_file = file(ascii_hex(loader));
    const std::string firmware_file = file(ascii_hex(boot_table({{0x3F4000, pattern(300, 5)}})));
    for (const Case& c : cases) {
        Rig rig(c.plan);
        std::int64_t hung_at = -1;
        auto hang_up_soon = [&] {
            rig.sim.at(rig.sim.now() + 100, [&] {
                rig.sim.hang_up();
                hung_at = rig.sim.now();
            });
        };
        if (c.command) {
            std::string command = c.command;
            rig.sim.on_command([&, command](const std::string& seen) {
                if (seen.rfind(command, 0) == 0 && hung_at < 0) hang_up_soon();
            });
        } else {
            hang_up_soon();
        }
        if (c.silent) {
            std::string silent = c.silent;
            rig.sim.rewrite([silent](const std::string& command, std::vector<std::uint8_t>& reply) {
                if (command.rfind(silent, 0) == 0) reply.clear();
            });
        }
        HostStop host(rig.job);
        rig.sim.at(600000, [&] { host.stop(); });  // ends a wait that would go on
        rig.job.set_paths(loader_file.c_str(), firmware_file.c_str());
        rig.job.run();
        ASSERT_GE(hung_at, 0) << c.wait;
        EXPECT_LT(rig.sim.now() - hung_at, 100) << c.wait << ": the update ended this late after the hang-up";
        EXPECT_EQ(rig.job.state.load(), update::failed_state_code(c.failed)) << c.wait;
        EXPECT_EQ(rig.job.result.load(), update::result_code(c.result)) << c.wait;
        EXPECT_EQ(rig.job.running.load(), 0) << c.wait;
    }
}

// A stop by the host while the update waits for a reply that does not come: the wait under way
// ends (at most one read later), and the update ends in the failed state of its phase with the
// result "stopped", whatever the phase would have made of the missing reply.
TEST_F(UpdateJobTest, EveryStopByTheHostEndsWithItsPhaseAndStopped) {
    using update::Phase;
    struct Case {
        const char* wait;
        FaultPlan plan;
        const char* command;  // the stop comes 100 ms after this command
        const char* silent;   // the commands beginning so are not answered (nullptr: all are)
        Phase failed;
    };
    const Case cases[] = {
        {"a loader byte's echo", plan([](FaultPlan& p) { p.no_echo_at = {10}; }), "rom byte 10", nullptr,
         Phase::loader},
        {"the identification", FaultPlan{}, "CS", "CS", Phase::identify},
        {"an erase", plan([](FaultPlan& p) { p.silent_erase = "C"; }), "EFC silent", nullptr, Phase::erase},
        // A last sector's missing reply would end the erase as a success.
        {"one of the last erase commands", plan([](FaultPlan& p) { p.silent_erase = "H"; }), "EFH silent", nullptr,
         Phase::erase},
        {"a write of data", plan([](FaultPlan& p) { p.silent_wd = {2}; }), "WD silent", nullptr, Phase::program},
        {"a set address", FaultPlan{}, "SA", "SA", Phase::program},
        // "WD" is not sent after the stop: the frame stays unwritten
        {"a data frame's reply", FaultPlan{}, "SD", "SD", Phase::program},
    };
    const std::string loader_file = file(ascii_hex(loader));
    const std::string firmware_file = file(ascii_hex(boot_table({{0x3F4000, pattern(300, 5)}})));
    for (const Case& c : cases)
        for (update::ReplyWait wait : {update::ReplyWait::full, update::ReplyWait::end}) {
            Rig rig(c.plan);
            rig.job.settings.reply_wait = wait;
            HostStop host(rig.job);
            std::int64_t stopped_at = -1;
            std::string command = c.command;
            rig.sim.on_command([&, command](const std::string& seen) {
                if (seen.rfind(command, 0) != 0 || stopped_at >= 0) return;
                stopped_at = rig.sim.now() + 100;
                rig.sim.at(stopped_at, [&] { host.stop(); });
            });
            if (c.silent) {
                std::string silent = c.silent;
                rig.sim.rewrite([silent](const std::string& seen, std::vector<std::uint8_t>& reply) {
                    if (seen.rfind(silent, 0) == 0) reply.clear();
                });
            }
            rig.job.set_paths(loader_file.c_str(), firmware_file.c_str());
            rig.job.run();
            ASSERT_GE(stopped_at, 0) << c.wait;
            EXPECT_LE(rig.sim.now() - stopped_at, 600) << c.wait << ": the update ended this late after the stop";
            EXPECT_EQ(rig.job.state.load(), update::failed_state_code(c.failed)) << c.wait;
            EXPECT_EQ(rig.job.result.load(), update::result_code(Outcome::stopped)) << c.wait;
            EXPECT_EQ(rig.job.running.load(), 0) << c.wait;
            if (std::string(c.command) == "SD") {
                EXPECT_EQ(rig.sim.commands().back().rfind("SD", 0), 0u) << c.wait << ": a write after the stop";
            }
        }
}

}  // namespace
