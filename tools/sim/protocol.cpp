/*
 * Turns the host's bytes, one feed call each, into decoded command texts and timed replies, with
 * the planned faults worked into them. state_ tells which program the board is running and mode_
 * how far into a command the byte falls. feed applies the silence timeout first, then hands the
 * byte to the boot table walk or the command parser, and checks for the planned death last. An
 * "SD" frame that passes its checks is only held in frame_; a later "WD" writes it at address_.
 * Answers to loader commands go through loader_reply, which applies the reply faults, and then
 * send, which sets the due time.
 */
#include "protocol.h"

#include <cstdio>
#include <utility>

#include "frame_crc.h"

namespace {

constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::size_t max_line_length = 64;
// The count byte of a frame can say up to 255; sd_done refuses what is above this.
constexpr std::size_t max_frame_length = 128;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Command text for the transcript: printable as is, the rest as \xHH.
std::string printable(const std::string& s) {
    std::string out;
    char buf[8];
    // Unsigned, so that a byte of 0x80 or more is not sign-extended when formatted. The backslash
    // is escaped as well, so a \x in the transcript is always an escape.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string hex_byte(std::uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

}  // namespace

std::string sim_hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += hex_byte(bytes[i]);
    }
    return out;
}

// The generator is seeded from the plan, so the same seed and the same traffic corrupt the same
// bits.
SimProtocol::SimProtocol(const FaultPlan& plan, FlashModel& flash, ControllerRules rules)
    : plan_(plan), flash_(flash), rules_(std::move(rules)), rng_(plan.seed) {}

// Compares with the transcript text, as a whole or up to a blank: "WD" matches "WD ok" and "SA"
// matches "SA 4096", but "EF" does not match "EFB".
bool SimProtocol::die_matches(const std::string& command) const {
    const std::string& name = plan_.die_at_cmd;
    if (name.empty()) return false;
    return command == name ||
           (command.size() > name.size() && command.compare(0, name.size(), name) == 0 && command[name.size()] == ' ');
}

// Each byte is hit with a chance of corrupt_rate and then has exactly one bit flipped. Times count
// from now_, the arrival of the byte that feed is working on.
void SimProtocol::send(SimStep& step, std::vector<std::uint8_t> bytes, std::int64_t extra_ms) {
    if (plan_.corrupt_rate > 0.0) {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<int> bit(0, 7);
        for (auto& b : bytes) {
            if (chance(rng_) < plan_.corrupt_rate) b ^= static_cast<std::uint8_t>(1u << bit(rng_));
        }
    }
    step.replies.push_back({now_ + plan_.reply_delay_ms + extra_ms, std::move(bytes)});
}

// Faults apply in a fixed order: shorten, cut to one byte, then split. Shortening drops the last
// two bytes, so "OK\r\n>" becomes "OK\r".
void SimProtocol::loader_reply(SimStep& step, std::string text, std::int64_t extra_ms) {
    if (plan_.short_replies && text.size() >= 3 && text.compare(text.size() - 3, 3, "\r\n>") == 0) {
        text.resize(text.size() - 2);
    }
    // Counted before the lookup, so the first reply is number 1 in cut_reply.
    ++loader_replies_;
    if (plan_.cut_reply.count(loader_replies_) && !text.empty()) text.resize(1);
    std::vector<std::uint8_t> bytes = bytes_of(text);
    std::vector<std::uint8_t> late;
    std::int64_t late_ms = 0;
    // With split_at 2, "OK" goes first and "\r\n>" follows split_ms later. A split that falls
    // inside the reply takes precedence over holding back the last byte.
    if (plan_.split_at > 0 && static_cast<std::size_t>(plan_.split_at) < bytes.size()) {
        late.assign(bytes.begin() + plan_.split_at, bytes.end());
        late_ms = plan_.split_ms;
    } else if (plan_.late_last_ms > 0 && bytes.size() > 1) {
        late.assign(bytes.end() - 1, bytes.end());
        late_ms = plan_.late_last_ms;
    }
    bytes.resize(bytes.size() - late.size());
    send(step, std::move(bytes), extra_ms);
    if (!late.empty()) send(step, std::move(late), extra_ms + late_ms);
    if (plan_.unsolicited_ms > 0) send(step, {'>'}, extra_ms + plan_.unsolicited_ms);
}

// now_ms is the byte's arrival time and must not run backwards between calls.
SimStep SimProtocol::feed(std::uint8_t b, std::int64_t now_ms) {
    SimStep step;
    if (state_ == State::dead) return step;
    now_ = now_ms;
    ++received_;

    // No timer runs here: silence is noticed only when the next byte comes, and that byte is then
    // handled as the start of something new. A gap of exactly 3000 ms still continues the old
    // command; -1 means no byte has come yet.
    if (last_byte_ms_ >= 0 && now_ms - last_byte_ms_ > idle_reset_ms) {
        // The host gave up in the middle of something; start over where a new attempt begins.
        if (state_ == State::rom_table || state_ == State::rom_halted) {
            step.commands.push_back("rom timeout");
            state_ = State::rom_wait;
            mode_ = Mode::start;
        } else if (mode_ != Mode::start) {
            step.commands.push_back("timeout " + printable(text_));
            mode_ = Mode::start;
        }
    }
    last_byte_ms_ = now_ms;

    switch (state_) {
    case State::rom_table: rom_table_byte(b, step); break;
    // After a bad key, bytes are swallowed unanswered until a long enough silence brings the ROM
    // back to waiting.
    case State::rom_halted: break;
    default: command_byte(b, step); break;
    }

    bool die = plan_.die_after > 0 && received_ >= plan_.die_after;
    for (const auto& c : step.commands) die = die || die_matches(c);
    if (die) {
        // Only the answers are dropped. The command has already taken effect, so a death at "WD
        // ok" leaves the words in flash, and its text still reaches the transcript.
        step.replies.clear();
        step.die = true;
        state_ = State::dead;
    }
    return step;
}

void SimProtocol::boot_start(SimStep& step) {
    if (plan_.no_a_echo) {
        step.commands.push_back("rom A no echo");
        return;  // the ROM does not take this "A"; it keeps waiting
    }
    step.commands.push_back("rom A");
    send(step, {'A'});
    state_ = State::rom_table;
    mode_ = Mode::start;
    // Clears what belongs to one boot. The flash and the counters for CS, SA, SD, WD and loader
    // replies are kept, so the numbers in the fault plan run on across boots.
    table_ = TableWalk{};
    zero_echoed_ = 0;
    loader_cmd_seen_ = false;
    have_frame_ = false;
    address_ = 0;
}

void SimProtocol::rom_table_byte(std::uint8_t b, SimStep& step) {
    // The byte is taken before the position and digest are read, so both include it.
    const TableWalk::Step taken = table_.take(b);
    const long k = table_.bytes();
    const bool last = taken == TableWalk::Step::end;

    step.commands.push_back("rom byte " + std::to_string(k));
    bool echo = !plan_.no_echo_at.count(k) && !(last && plan_.no_last_echo);
    if (echo) {
        // A bad echo is the byte with all bits inverted: 0x08 comes back as 0xF7.
        std::uint8_t e = plan_.bad_echo_at.count(k) ? static_cast<std::uint8_t>(~b) : b;
        send(step, {e});
    }
    if (taken == TableWalk::Step::bad_key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "rom bad key %04X", table_.key());
        step.commands.push_back(buf);
        state_ = State::rom_halted;
    } else if (last) {
        mode_ = Mode::start;
        // A whole table starts a program either way, but only a known digest, or the relaxed rule,
        // makes it the loader. Otherwise the board stays silent until an "A" resets it.
        if (rules_.any_loader || rules_.loaders.count(table_.digest())) {
            step.commands.push_back("loader start");
            state_ = State::loader;
        } else {
            char buf[80];
            std::snprintf(buf, sizeof buf, "rom started a program that is no known loader (table %016llX)",
                          static_cast<unsigned long long>(table_.digest()));
            step.commands.push_back(buf);
            state_ = State::foreign_program;
        }
    }
}

// Serves the waiting ROM, the loader and a foreign program alike; the handlers check state_ where
// the loader differs.
void SimProtocol::command_byte(std::uint8_t b, SimStep& step) {
    switch (mode_) {
    case Mode::start: start_byte(b, step); break;
    case Mode::select:
        // The address is the byte less 47, modulo 256: 0x30 selects 1. Adding 256 first keeps the
        // value from going negative for small bytes, so 0x00 gives 209.
        step.commands.push_back("select " + std::to_string((b + 256 - 47) % 256));
        mode_ = Mode::start;
        break;
    case Mode::text: text_byte(b, step); break;
    case Mode::sd_count:
    case Mode::sd_data:
    case Mode::sd_crc_high:
    case Mode::sd_crc_low:
    case Mode::sd_end: sd_frame_byte(b, step); break;
    }
}

void SimProtocol::start_byte(std::uint8_t b, SimStep& step) {
    const bool loader = state_ == State::loader;
    if (b == 'A') {
        boot_start(step);  // in the loader this stands for a reset of the board
    } else if (b == 0x00 && loader) {
        // Zeros are echoed only until the first command line or frame, and at most zero_echoes
        // times per boot: with 3, the fourth zero is merely recorded.
        if (!loader_cmd_seen_ && zero_echoed_ < plan_.zero_echoes) {
            ++zero_echoed_;
            step.commands.push_back("zero-echo " + std::to_string(zero_echoed_));
            send(step, {0x00});
        } else {
            step.commands.push_back("zero ignored");
        }
    } else if (b == 0x01) {
        mode_ = Mode::select;
    } else if (b == 0x21) {
        step.commands.push_back("stop-all");
    } else if (b == carriage_return) {
        // an empty line: nothing to do
    } else if (b >= 0x20 && b < 0x7F) {
        text_.assign(1, static_cast<char>(b));
        // raw_line_ also takes the closing CR, which text_ leaves out, because the answer to "SA"
        // repeats the line as received.
        raw_line_.assign(1, b);
        mode_ = Mode::text;
    } else {
        step.commands.push_back("unknown " + hex_byte(b));
    }
}

void SimProtocol::text_byte(std::uint8_t b, SimStep& step) {
    const bool loader = state_ == State::loader;
    // The loader is excepted because "A" is an ordinary letter there, as in "SA".
    if (!loader && b == 'A') {
        // No interpreter command holds an "A": the host is starting the boot loader.
        step.commands.push_back("dropped " + printable(text_));
        mode_ = Mode::start;
        boot_start(step);
        return;
    }
    // The switch must come right at the "D": what follows is binary and may hold a CR, which would
    // end a text line too early.
    if (loader && text_ == "S" && b == 'D') {
        mode_ = Mode::sd_count;
        return;
    }
    raw_line_.push_back(b);
    if (b == carriage_return) {
        mode_ = Mode::start;
        line_done(step);
    } else if (text_.size() >= max_line_length) {
        step.commands.push_back("overflow " + printable(text_));
        mode_ = Mode::start;
    } else {
        text_ += static_cast<char>(b);
    }
}

// "SD", a count, that many bytes, the CRC high and low, and an end byte.
void SimProtocol::sd_frame_byte(std::uint8_t b, SimStep& step) {
    switch (mode_) {
    case Mode::sd_count:
        // A count that is too large is still followed to the frame's end, so its data bytes are
        // not mistaken for commands.
        sd_len_ = b;
        sd_data_.clear();
        // A count of 0 goes straight to the CRC: the data mode compares sizes only after adding a
        // byte and would never match 0.
        mode_ = sd_len_ ? Mode::sd_data : Mode::sd_crc_high;
        break;
    case Mode::sd_data:
        sd_data_.push_back(b);
        if (sd_data_.size() == sd_len_) mode_ = Mode::sd_crc_high;
        break;
    case Mode::sd_crc_high:
        sd_crc_ = static_cast<std::uint16_t>(b << 8);
        mode_ = Mode::sd_crc_low;
        break;
    case Mode::sd_crc_low:
        sd_crc_ = static_cast<std::uint16_t>(sd_crc_ | b);
        mode_ = Mode::sd_end;
        break;
    case Mode::sd_end:
        sd_end_ = b;
        mode_ = Mode::start;
        sd_done(step);
        break;
    default: break;  // not in a frame: command_byte sends no other mode here
    }
}

void SimProtocol::line_done(SimStep& step) {
    // Taken in whichever state reads text lines, the loader included, and without ending the zero
    // echoes.
    if (text_ == "MR1000" || text_ == "GH") {
        step.commands.push_back(text_);  // the command interpreter never answers
        return;
    }
    if (state_ == State::loader) {
        loader_cmd_seen_ = true;
        loader_line(text_, step);
    } else {
        step.commands.push_back("unknown " + printable(text_));
    }
}

void SimProtocol::loader_line(const std::string& line, SimStep& step) {
    if (line == "CS") {
        identify(step);
    } else if (line.size() == 3 && line.compare(0, 2, "EF") == 0 && line[2] >= 'A' && line[2] <= 'J') {
        erase_sector(line, step);
    } else if (line.size() > 2 && line.compare(0, 2, "SA") == 0) {
        set_address(line, step);
    } else if (line == "WD") {
        write_frame(step);
    } else {
        // Not a loader command: answered like the loader's refusal, not counted as a reply.
        step.commands.push_back("unknown " + printable(line));
        send(step, bytes_of("ER\r\n>"));
    }
}

void SimProtocol::identify(SimStep& step) {
    ++cs_count_;
    // With bad_id 2, the first two "CS" get the wrong identity and the third gets the right one.
    if (cs_count_ <= plan_.bad_id) {
        step.commands.push_back("CS bad id");
        loader_reply(step, "C:0104\r\n>");
    } else {
        step.commands.push_back("CS");
        loader_reply(step, "C:0105\r\n>");
    }
}

void SimProtocol::erase_sector(const std::string& line, SimStep& step) {
    const char letter = line[2];
    if (!FlashModel::is_one_of_nine(letter)) {
        step.commands.push_back(line + " no such sector");
        loader_reply(step, "ER\r\n>");
    } else if (plan_.silent_erase.find(letter) != std::string::npos) {
        // Neither erased nor answered, so the host has to run into its own timeout.
        step.commands.push_back(line + " silent");
    } else if (plan_.refuse_erase.find(letter) != std::string::npos) {
        step.commands.push_back(line + " refused");
        loader_reply(step, "ER\r\n>");
    } else {
        step.commands.push_back(line);
        // The flash is erased at once; only the answer waits erase_ms.
        flash_.erase(letter);
        loader_reply(step, "OK\r\n>", plan_.erase_ms);
        if (plan_.stray_after_erase == letter) send(step, {'>'}, plan_.erase_ms + plan_.stray_ms);
    }
}

void SimProtocol::set_address(const std::string& line, SimStep& step) {
    std::uint64_t value = 0;
    // "SA" and ten digits are enough for 4294967295, and ten digits cannot overflow the 64-bit
    // value before the range check below. A refused address leaves address_ and a held frame as
    // they were.
    bool ok = line.size() <= 12;
    for (std::size_t i = 2; ok && i < line.size(); ++i) {
        ok = line[i] >= '0' && line[i] <= '9';
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    if (!ok || value > 0xFFFFFFFFu) {
        step.commands.push_back("SA bad " + printable(line.substr(2)));
        loader_reply(step, "ER\r\n>");
        return;
    }
    address_ = static_cast<std::uint32_t>(value);
    // A new address drops the held frame, so the host must send address, frame and "WD" in that
    // order.
    have_frame_ = false;
    step.commands.push_back("SA " + std::to_string(address_));
    // Only accepted addresses are counted. The faulty answer names the next address, "SA4097" for
    // 4096, while address_ keeps the right one.
    if (plan_.wrong_address.count(++sa_count_)) {
        loader_reply(step, "SA" + std::to_string(value + 1) + "\r");
    } else {
        loader_reply(step, std::string(raw_line_.begin(), raw_line_.end()));
    }
}

void SimProtocol::write_frame(SimStep& step) {
    ++wd_count_;
    const bool had = have_frame_;
    // Any "WD" uses up the frame, even one that is refused or left unanswered, so a retry needs
    // the "SD" frame again.
    have_frame_ = false;
    if (plan_.silent_wd.count(wd_count_)) {
        step.commands.push_back("WD silent");
        return;
    }
    if (plan_.bad_wd.count(wd_count_)) {
        step.commands.push_back("WD refused");
        loader_reply(step, "ER\r\n>");
        return;
    }
    if (!had) {
        step.commands.push_back("WD no frame");
        loader_reply(step, "ER\r\n>");
        return;
    }
    std::uint32_t bad = 0;
    // Addresses count 16-bit words, and an odd last byte takes up a whole word: 5 bytes make 3
    // words.
    if (!rules_.writes_anywhere && !FlashModel::in_nine_sectors(address_, (frame_.size() + 1) / 2, &bad)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "WD outside the sectors %08X", static_cast<unsigned>(bad));
        step.commands.push_back(buf);
        loader_reply(step, "ER\r\n>");
    } else if (flash_.write(address_, frame_.data(), frame_.size(), &bad)) {
        // Moves on only after a successful write, so frames can follow one another without a new
        // "SA": 128 bytes at 0x1000 leave the address at 0x1040.
        address_ += static_cast<std::uint32_t>((frame_.size() + 1) / 2);
        step.commands.push_back("WD ok");
        loader_reply(step, "OK\r\n>");
    } else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "WD not erased %08X", static_cast<unsigned>(bad));
        step.commands.push_back(buf);
        loader_reply(step, "ER\r\n>");
    }
}

void SimProtocol::sd_done(SimStep& step) {
    loader_cmd_seen_ = true;
    // Bad frames count too, so a resent frame has a new number in refuse_frame. A bad frame also
    // discards a good one still held from before.
    ++frame_count_;
    have_frame_ = false;
    const std::string head = "SD " + std::to_string(sd_len_);
    if (sd_len_ == 0 || sd_len_ > max_frame_length) {
        step.commands.push_back(head + " bad length");
        loader_reply(step, "ER\r\n>");
        return;
    }
    if (sd_end_ != carriage_return) {
        step.commands.push_back(head + " bad end " + hex_byte(sd_end_));
        loader_reply(step, "ER\r\n>");
        return;
    }
    if (sd_frame_crc(sd_data_.data(), sd_data_.size()) != sd_crc_) {
        step.commands.push_back(head + " crc bad");
        loader_reply(step, "ER\r\n>");
        return;
    }
    // Checked last, so the planned refusal hits only a frame that would have been accepted.
    if (plan_.refuse_frame.count(frame_count_)) {
        step.commands.push_back(head + " crc ok refused");
        loader_reply(step, "ER\r\n>");
        return;
    }
    step.commands.push_back(head + " crc ok");
    frame_ = sd_data_;
    have_frame_ = true;
    loader_reply(step, "OK\r\n>");
}
