// The controller side of the line as a byte-fed state machine, free of any device:
// the ROM boot loader (echoes "A" and the boot table), the loader program it starts
// (zero echoes, CS, EF<L>, SA, SD frames, WD) and the controllers' command interpreter
// (address selection, MR1000, GH, stop-all), which never answers.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "flash_model.h"
#include "loader_table.h"

// What the simulated controller takes, as a real one would: its ROM boot loader runs a downloaded
// table as the loader only when it knows the table (a controller given another program, such as a
// firmware image, runs it and answers nothing), and that loader writes only into erased words of
// the nine sectors. Test harnesses that build loaders and tables of their own relax both.
struct ControllerRules {
    std::set<std::uint64_t> loaders = {sample_loader_digest};  // digests (TableWalk) of the known loaders
    bool any_loader = false;                                   // every whole table starts the loader
    bool writes_anywhere = false;                              // words outside the nine sectors are RAM

    static ControllerRules relaxed() {
        ControllerRules r;
        r.any_loader = true;
        r.writes_anywhere = true;
        return r;
    }
};

struct SimReply {
    std::int64_t due_ms;  // when the first byte may leave
    std::vector<std::uint8_t> bytes;
};

struct SimStep {
    std::vector<std::string> commands;  // decoded, for the transcript ("rom A", "CS", ...)
    std::vector<SimReply> replies;
    bool die = false;  // the line is to be closed now; replies dropped
};

class SimProtocol {
public:
    // foreign_program: the ROM started a table it does not know as a loader; like rom_wait,
    // nothing answers but an "A" (a reset of the board and a new boot).
    enum class State { rom_wait, rom_table, rom_halted, loader, foreign_program, dead };

    // A partial command (or a half-sent boot table) is dropped after this much silence.
    static constexpr std::int64_t idle_reset_ms = 3000;

    SimProtocol(const FaultPlan& plan, FlashModel& flash, ControllerRules rules = {});

    SimStep feed(std::uint8_t byte, std::int64_t now_ms);

    State state() const { return state_; }
    std::uint32_t address() const { return address_; }

private:
    enum class Mode { start, select, text, sd_count, sd_data, sd_crc_high, sd_crc_low, sd_end };

    void rom_table_byte(std::uint8_t b, SimStep& step);
    void command_byte(std::uint8_t b, SimStep& step);
    // command_byte's modes: a byte at a line's start, in a text line, in an "SD" frame
    void start_byte(std::uint8_t b, SimStep& step);
    void text_byte(std::uint8_t b, SimStep& step);
    void sd_frame_byte(std::uint8_t b, SimStep& step);
    void line_done(SimStep& step);
    void loader_line(const std::string& line, SimStep& step);
    // The loader's commands: "CS", "EF<sector>", "SA<address>" and "WD".
    void identify(SimStep& step);
    void erase_sector(const std::string& line, SimStep& step);
    void set_address(const std::string& line, SimStep& step);
    void write_frame(SimStep& step);
    void sd_done(SimStep& step);
    void boot_start(SimStep& step);

    void send(SimStep& step, std::vector<std::uint8_t> bytes, std::int64_t extra_ms = 0);
    void loader_reply(SimStep& step, std::string text, std::int64_t extra_ms = 0);
    bool die_matches(const std::string& command) const;

    FaultPlan plan_;
    FlashModel& flash_;
    ControllerRules rules_;
    std::mt19937 rng_;
    State state_ = State::rom_wait;
    Mode mode_ = Mode::start;
    std::int64_t now_ = 0;
    std::int64_t last_byte_ms_ = -1;
    long received_ = 0;

    TableWalk table_;  // the boot table under way

    // loader
    long zero_echoed_ = 0;
    bool loader_cmd_seen_ = false;
    std::string text_;
    std::vector<std::uint8_t> raw_line_;
    std::vector<std::uint8_t> sd_data_;
    std::size_t sd_len_ = 0;
    std::uint16_t sd_crc_ = 0;
    std::uint8_t sd_end_ = 0;
    bool have_frame_ = false;
    std::vector<std::uint8_t> frame_;
    std::uint32_t address_ = 0;
    long cs_count_ = 0;
    long sa_count_ = 0;
    long frame_count_ = 0;
    long wd_count_ = 0;
    long loader_replies_ = 0;
};

// "41 08 AA" (upper-case, blank-separated), as the transcript writes bytes.
std::string sim_hex(const std::uint8_t* bytes, std::size_t n);
