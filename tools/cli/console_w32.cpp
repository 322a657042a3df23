#include "console.h"

#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cli {

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

int console_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool terminal_takes_sequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    const DWORD vt = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING, missing from older headers
    return (mode & vt) != 0 || SetConsoleMode(out, mode | vt) != 0;
}

bool write_to_console(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    std::fflush(stdout);  // what stdio holds goes first
    DWORD written = 0;
    return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}

void catch_stop_signals(void (*on_stop)(int)) {
    std::signal(SIGINT, on_stop);
    std::signal(SIGBREAK, on_stop);  // Ctrl-Break stops as Ctrl-C does, not on the spot
}

// A plain Sleep: this toolchain's sleep_for reads the wall clock.
void sleep_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

namespace {

// Input that is not the console (a pipe, a file), read by a thread of its own: a read of a pipe
// waits for its writer, and the session must watch the line meanwhile (a pipe's contents cannot
// be looked into everywhere: Wine answers PeekNamedPipe on a Unix pipe with "not supported"). At
// the session's end the thread may still wait; the process ends soon after, so what it shares is
// never freed.
class InputFeed {
public:
    explicit InputFeed(HANDLE in) : in_(in), ready_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        InitializeCriticalSection(&lock_);
    }
    bool start() {
        if (!ready_) return false;
        HANDLE thread = CreateThread(nullptr, 0, entry, this, 0, nullptr);
        if (!thread) return false;
        CloseHandle(thread);
        return true;
    }
    int read(unsigned char* buf, int n, int timeout_ms) {
        if (WaitForSingleObject(ready_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return 0;
        EnterCriticalSection(&lock_);
        int got = static_cast<int>(data_.size() < static_cast<size_t>(n) ? data_.size() : static_cast<size_t>(n));
        std::memcpy(buf, data_.data(), static_cast<size_t>(got));
        data_.erase(0, static_cast<size_t>(got));
        if (data_.empty() && !ended_) ResetEvent(ready_);
        const bool ended = got == 0 && ended_;
        LeaveCriticalSection(&lock_);
        return ended ? -1 : got;
    }

private:
    static DWORD WINAPI entry(LPVOID arg) {
        InputFeed& f = *static_cast<InputFeed*>(arg);
        for (;;) {
            char buf[256];
            DWORD got = 0;
            const bool more = ReadFile(f.in_, buf, sizeof buf, &got, nullptr) && got > 0;
            EnterCriticalSection(&f.lock_);
            if (more) f.data_.append(buf, got);
            else
                f.ended_ = true;
            SetEvent(f.ready_);
            LeaveCriticalSection(&f.lock_);
            if (!more) return 0;
        }
    }

    HANDLE in_;
    HANDLE ready_;
    CRITICAL_SECTION lock_;
    std::string data_;
    bool ended_ = false;
};

}  // namespace

// The console without line editing, echo and Ctrl-C processing, so each key goes out at once.
struct RawInput::System {
    HANDLE in = nullptr;
    DWORD mode = 0;
    bool console = false;
    InputFeed* feed = nullptr;  // input that is not the console
};

RawInput::RawInput() : system_(new System) {
    System& s = *system_;
    s.in = GetStdHandle(STD_INPUT_HANDLE);
    s.console = GetConsoleMode(s.in, &s.mode) != 0;
    if (s.console) SetConsoleMode(s.in, s.mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    if (!s.console) {
        s.feed = new InputFeed(s.in);  // never freed: its thread may outlive the session
        if (!s.feed->start()) s.feed = nullptr;
    }
}

RawInput::~RawInput() {
    if (system_->console) SetConsoleMode(system_->in, system_->mode);
}

bool RawInput::terminal() const { return system_->console; }

int RawInput::read(unsigned char* buf, int n, int timeout_ms) {
    System& s = *system_;
    if (s.feed) return s.feed->read(buf, n, timeout_ms);
    if (s.console) {
        if (WaitForSingleObject(s.in, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return 0;
        INPUT_RECORD rec;
        DWORD got = 0;
        // only key presses carry characters; the rest is dropped here
        if (!PeekConsoleInputA(s.in, &rec, 1, &got) || got == 0) return 0;
        if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown || rec.Event.KeyEvent.uChar.AsciiChar == 0) {
            ReadConsoleInputA(s.in, &rec, 1, &got);
            return 0;
        }
    }
    DWORD got = 0;
    if (!ReadFile(s.in, buf, static_cast<DWORD>(n), &got, nullptr) || got == 0) return -1;
    return static_cast<int>(got);
}

struct Thread::System {
    HANDLE thread = nullptr;
    std::function<void()> body;
};

namespace {
DWORD WINAPI thread_entry(LPVOID arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
}
}  // namespace

Thread::Thread() : system_(new System) {}

Thread::~Thread() { join(); }

bool Thread::start(std::function<void()> body) {
    system_->body = std::move(body);
    system_->thread = CreateThread(nullptr, 0, thread_entry, &system_->body, 0, nullptr);
    return system_->thread != nullptr;
}

void Thread::join() {
    if (!system_->thread) return;
    WaitForSingleObject(system_->thread, INFINITE);
    CloseHandle(system_->thread);
    system_->thread = nullptr;
}

struct Lock::System {
    CRITICAL_SECTION section;
    System() { InitializeCriticalSection(&section); }
    ~System() { DeleteCriticalSection(&section); }
};

Lock::Lock() : system_(new System) {}
Lock::~Lock() = default;
void Lock::lock() { EnterCriticalSection(&system_->section); }
void Lock::unlock() { LeaveCriticalSection(&system_->section); }

}  // namespace cli
