#include "terminal.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

int terminal_columns() {
    int columns = 0;
    const char* env = std::getenv("COLUMNS");
    if (env && *env) columns = std::atoi(env);
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (columns <= 0 && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        columns = info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws {};
    if (columns <= 0 && ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
#endif
    if (columns <= 0) columns = 80;
    return columns < 20 ? 20 : columns;
}

bool terminal_takes_sequences() {
#if defined(_WIN32)
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    const DWORD vt = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING, missing from older headers
    return (mode & vt) != 0 || SetConsoleMode(out, mode | vt) != 0;
#else
    const char* term = std::getenv("TERM");
    return !(term && std::string(term) == "dumb");
#endif
}

void print_line(const std::string& text) {
#if defined(_WIN32)
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        std::string line = text + "\n";
        int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        if (n > 0) {
            std::wstring wide(static_cast<size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &wide[0], n);
            std::fflush(stdout);  // what stdio holds goes first
            DWORD written = 0;
            if (WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) return;
        }
    }
#endif
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

std::string fit_to_width(const std::string& text, int columns) {
    // one column short: a full line would wrap on some terminals
    size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    return text.size() <= room ? text : text.substr(0, room);
}

}  // namespace cli
