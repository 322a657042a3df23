/*
 * Plays the device side of a serial port: the test holds the master of a pseudo-terminal, while a
 * COM link in a private directory leads to the slave. A scripted controller can run on top of a
 * peer, with its own thread reading from the master, cutting the input into commands and writing
 * the replies back. The peer must outlive its controller, which keeps a reference to it.
 */
#include "pty_peer.h"

#include "com_links.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace {
// Shared by all controllers; guards commands_ between the serving thread and the test's thread.
std::mutex commands_mutex;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string hex_of(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}

const std::string& PtyPeer::com_dir() {
    static const std::string dir = [] {
        std::string made;
        if (!make_com_dir("/tmp", "ostrana-test-com-", made)) throw std::runtime_error("mkdtemp failed");
        setenv("OSTRANA_COM_DIR", made.c_str(), 1);
        return made;
    }();
    // Registered after dir is constructed, so at exit the handler runs before dir is destroyed and
    // can still use its text.
    static const bool cleanup = [] {
        std::atexit([] { rmdir(dir.c_str()); });  // empty by then: each peer removes its link
        return true;
    }();
    (void)cleanup;
    return dir;
}

PtyPeer::PtyPeer(int com_number) : com_(com_number) {
    int slave = -1;
    char name[128];
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t;
    tcgetattr(slave, &t);
    // Without raw mode the terminal layer would echo input and translate CR and LF, changing
    // binary bytes.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    keep_slave_ = slave;
    slave_path_ = name;
    link_ = com_link_path(com_dir(), com_number);
    // symlink fails if the name exists, so a link left under this number is removed first.
    unlink(link_.c_str());
    if (symlink(slave_path_.c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink failed");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer() {
    unlink(link_.c_str());
    hang_up();
}

void PtyPeer::hang_up() {
    if (master_ >= 0) close(master_);
    if (keep_slave_ >= 0) close(keep_slave_);
    // With both at -1 a second call, such as the destructor's, closes nothing, and the loops in
    // read_for and write end.
    master_ = keep_slave_ = -1;
}

// The time left is worked out anew on each turn, so bytes trickling in don't extend the wait. A
// read takes up to 512 bytes, so the result can be longer than `enough`.
Bytes PtyPeer::read_for(int ms, std::size_t enough) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < enough && master_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        unsigned char buf[512];
        ssize_t k = ::read(master_, buf, sizeof buf);
        if (k > 0) out.insert(out.end(), buf, buf + k);
    }
    return out;
}

// The master is non-blocking: when its buffer is full the write fails at once and is tried again
// after 1 ms, until all bytes are taken or the peer has hung up.
void PtyPeer::write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        ssize_t k = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (k > 0) done += static_cast<std::size_t>(k);
        else
            usleep(1000);
    }
}

// thread_ is the last member declared, so stop_ and commands_ are ready before serve() starts
// using them.
ScriptedController::ScriptedController(PtyPeer& peer, Answer answer)
    : peer_(peer), answer_(std::move(answer)), thread_([this] { serve(); }) {}

ScriptedController::~ScriptedController() {
    stop_ = true;
    thread_.join();
}

std::vector<std::string> ScriptedController::commands() const {
    std::lock_guard<std::mutex> lock(commands_mutex);
    return commands_;
}

void ScriptedController::serve() {
    std::string pending;
    while (!stop_) {
        Bytes got = peer_.read_for(20);
        pending.append(got.begin(), got.end());
        for (;;) {
            std::size_t length = 0;
            if (pending.size() >= 2 && pending[0] == 'S' && pending[1] == 'D') {
                if (pending.size() < 3) break;
                // The data may itself contain a CR, so a frame is cut by its length: "SD", length
                // byte, data, two CRC bytes and CR. A length byte of 4 gives 10 bytes. A lone 'S'
                // falls to the other branch, finds no CR and waits for more.
                length = static_cast<unsigned char>(pending[2]) + 6u;
                if (pending.size() < length) break;
            } else {
                std::size_t cr = pending.find('\r');
                if (cr == std::string::npos) break;
                length = cr + 1;
            }
            std::string command = pending.substr(0, length);
            pending.erase(0, length);
            {
                std::lock_guard<std::mutex> lock(commands_mutex);
                commands_.push_back(command);
            }
            // Called without the lock, so answer_ may call commands() and finds this command
            // already recorded.
            std::string reply = answer_(command);
            if (!reply.empty()) peer_.write(reply);
        }
    }
}
