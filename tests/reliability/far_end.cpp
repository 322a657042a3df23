/*
 * Plays a controller at the far end of a pty: one thread reads bytes and feeds them singly to a
 * state machine that echoes them or gathers them into commands. The modes only move forward, from
 * the opening 'A' through the boot table and a few zero echoes to the commands. The hang-up
 * trigger is asked before a reply is written, so the byte or command that sets it off stays
 * unanswered. Parsing state belongs to the serving thread alone; other threads see only atomics
 * and the mutex-guarded command list.
 */
#include "far_end.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

// thread_ is the last member declared, so everything serve() touches is initialised before the
// thread starts.
FarEnd::FarEnd(PtyPeer& peer, HangUp hang_up, int zero_echoes, bool fall_silent)
    : peer_(peer), hang_up_(std::move(hang_up)), zero_echoes_(zero_echoes), fall_silent_(fall_silent), thread_([this] {
          serve();
      }) {}

FarEnd::~FarEnd() {
    stop_ = true;
    thread_.join();
}

std::vector<std::string> FarEnd::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool FarEnd::check(Event e, const std::string& what, std::size_t count) {
    if (!hang_up_ || !hang_up_(e, what, count)) return false;
    if (!fall_silent_) peer_.hang_up();
    hung_up_ = true;
    return true;
}

void FarEnd::serve() {
    while (!stop_ && !(hung_up_ && !fall_silent_)) {  // a silent far end goes on taking bytes
        Bytes got = peer_.read_for(10);
        for (unsigned char b : got) {
            if (hung_up_) break;
            take(b);
        }
    }
}

void FarEnd::take(unsigned char b) {
    switch (mode_) {
    case Mode::rom_wait_a:
        if (b != 'A') return;  // the ROM waits for its opening byte
        peer_.write(Bytes{b});
        mode_ = Mode::rom_table;
        return;
    case Mode::rom_table: {
        if (check(Event::rom_byte, std::string(1, static_cast<char>(b)), rom_count_ + 1)) return;
        peer_.write(Bytes{b});
        ++rom_count_;
        std::size_t i = table_index_++;
        if (i < 22) {
            block_end_ = 22;
        } else if (i == block_end_) {
            words_ = b;
        } else if (i == block_end_ + 1) {
            words_ += 256u * b;
            if (words_ == 0) mode_ = Mode::zeros;  // the table's end: the loader starts
        } else if (i == block_end_ + 5) {
            // Skips this block's 6 header bytes and two bytes per word: a block of 32 words at 22
            // puts the next header at 22 + 6 + 64 = 92.
            block_end_ = block_end_ + 6 + 2 * words_;
        }
        return;
    }
    case Mode::zeros:
        if (b == 0 && zeros_ < zero_echoes_) {
            if (check(Event::zero_byte, "", zeros_ + 1)) return;
            ++zeros_;
            peer_.write(Bytes{0});
            return;
        }
        // The byte that ends the zero run falls through, as it may be the first of a command.
        mode_ = Mode::commands;
        [[fallthrough]];
    case Mode::commands:
        if (pending_.empty() && b == 0) return;  // the unanswered zero byte
        pending_ += static_cast<char>(b);
        if (pending_.size() >= 2 && pending_[0] == 'S' && pending_[1] == 'D') {
            // SD data may itself contain '\r', so its length byte decides the end: a length of 4
            // makes 10 bytes in all.
            if (pending_.size() < 3 || pending_.size() < static_cast<unsigned char>(pending_[2]) + 6u) return;
        } else if (b != '\r') {
            return;
        }
        std::string command;
        command.swap(pending_);
        answer(command);
        return;
    }
}

void FarEnd::answer(const std::string& command) {
    std::size_t count;
    {
        // The lock is dropped before the trigger runs, so a trigger may call commands() without
        // deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        count = commands_.size();
    }
    if (check(Event::command, command, count)) return;
    std::string head = command.substr(0, 2);
    if (head == "CS") {
        peer_.write(std::string("C:0105\r\n>"));
    } else if (head == "EF" || head == "SD" || head == "WD") {
        peer_.write(std::string("OK\r\n>"));
    } else if (head == "SA") {
        std::string reply = command;
        reply.resize(15, '>');  // full length, so the read ends at once
        peer_.write(reply);
    }
}
