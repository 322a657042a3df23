// The far end of a pseudo-terminal that stands in for COM port n, for tests of the library.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text);
std::string hex_of(const Bytes& bytes);

class PtyPeer {
public:
    // Makes the pseudo-terminal pair and the link COM<n> in the tests' COM directory
    // (OSTRANA_COM_DIR is set for the whole test process).
    explicit PtyPeer(int com_number);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Every byte that arrives within ms milliseconds (stops early once `enough` bytes came).
    Bytes read_for(int ms, std::size_t enough = SIZE_MAX);
    void write(const Bytes& bytes);
    void write(const std::string& text) { write(bytes_of(text)); }
    void hang_up();  // closes the far end, as an unplugged line

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    int com_number() const { return com_; }

    static const std::string& com_dir();

private:
    int com_;
    int master_ = -1;
    int keep_slave_ = -1;  // keeps the line up while the library closes and reopens it
    std::string slave_path_;
    std::string link_;
};

// A controller on the far end: splits what arrives into commands (text up to CR, or an
// "SD" frame with its length byte) and answers each with what `answer` returns.
class ScriptedController {
public:
    using Answer = std::function<std::string(const std::string& command)>;
    ScriptedController(PtyPeer& peer, Answer answer);
    ~ScriptedController();                      // stops the thread
    std::vector<std::string> commands() const;  // what arrived so far

private:
    void serve();
    PtyPeer& peer_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> commands_;
    std::thread thread_;
};
