// The system side of the terminal and of the stop signals: the terminal (a console on Windows)
// on stdin and stdout, the signals that stop this process, a thread and a lock (the Windows
// build's runtime has no std::thread nor std::mutex). console_posix.cpp, console_w32.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cli {

bool stdout_is_terminal();
// The width the system gives the terminal on stdout; 0 when it gives none.
int console_columns();
// Lets the terminal on stdout take cursor sequences (Windows: virtual-terminal output);
// false where it cannot, and the host then shows plain lines.
bool terminal_takes_sequences();
// Writes text to stdout as wide text where stdout is a Windows console (WriteConsoleW), so that
// names outside ASCII show as Windows shows them rather than in the console's code page; false
// where stdout is something else (or a POSIX terminal, which takes the UTF-8 bytes).
bool write_to_console(const std::string& text);

// Calls on_stop for each stop signal: SIGINT and Ctrl-C; on POSIX SIGTERM, SIGHUP and SIGQUIT;
// on Windows Ctrl-Break.
void catch_stop_signals(void (*on_stop)(int));
void sleep_ms(int ms);

// Stdin without line editing, echo and signal keys while it lives, so that each key goes out as
// it is typed (Ctrl-C is a byte the line may need); input that is no terminal is read as it is.
class RawInput {
public:
    RawInput();
    ~RawInput();
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // Whether stdin is a terminal (a console), which is then in raw mode.
    bool terminal() const;
    // Bytes typed or piped in within timeout_ms: >0 read, 0 none yet, -1 the input ended.
    int read(unsigned char* buf, int n, int timeout_ms);

private:
    struct System;
    std::unique_ptr<System> system_;
};

// A thread running body, joined by join() or at its end.
class Thread {
public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when the system cannot start one.
    bool start(std::function<void()> body);
    void join();

private:
    struct System;
    std::unique_ptr<System> system_;
};

class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock();
    void unlock();

private:
    struct System;
    std::unique_ptr<System> system_;
};

}  // namespace cli
