// A host that drives the Ostrana library from a script on stdin, for the end-to-end tests.
//
//   script_host [--library PATH]
//
// First line: "host ready <bits>-bit", "host ready 32-bit stdcall" when built to call the stdcall
// DLL (OSTRANA_STDCALL), or "host failed <why>" and exit code 2.
// Then one command per input line, one result line per command, flushed at once:
//   <export> [args]           every export by name; the line is "<export> <return value>"
//       open_comx N, portscan N, set_adr N, sendbyte N   (N decimal or 0x..)
//       sendstring TEXT, set_baudrate TEXT   (TEXT: the rest of the line, C escapes \r \n \t
//                                             \\ \xHH; "(null)" alone passes a null pointer)
//       sendarray HH HH ...       hex bytes; "sendarray <count>"
//       readarray N, readstring N "readarray <count> HH HH ..." (the bytes read, if any)
//       start_update LOADER FIRMWARE  (arguments may be double-quoted; (null) for null)
//   wait_final MS             polls update_state every 10 ms until it is 5 or negative
//   wait_state S MS           ... until it equals S
//   wait_progress_at_least P MS   ... until update_progress >= P
//       "<cmd> ok|timeout state=S progress=P ms=T trace=S:P,S:P,..." (the distinct
//       consecutive state:progress pairs seen while polling; error() is never read)
//   sleep MS                  "sleep MS"
//   echo TEXT                 "echo TEXT"
//   exit                      "exit" and ends (end of input too)
// A line it cannot run gets "bad <line>".
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "library_loader.h"
#include "platform/monotonic.h"

namespace {

OstranaLibrary lib;

// No std::thread: the Windows toolchain uses the win32 thread model.
void sleep_ms(int ms) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(ms));
#else
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
#endif
}

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool parse_int(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0') return false;
    value = static_cast<int>(v);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size()) return false;
        switch (in[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int h = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            int l = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (h < 0 || l < 0) return false;
            out += static_cast<char>(h * 16 + l);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Blank-separated words; a word may be double-quoted to hold blanks.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        std::string w;
        if (text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') w += text[i++];
            ++i;
        } else {
            while (i < text.size() && text[i] != ' ') w += text[i++];
        }
        words.push_back(w);
    }
    return words;
}

std::string hex_bytes(const unsigned char* buf, int n) {
    std::string s;
    char pair[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, " %02X", buf[i]);
        s += pair;
    }
    return s;
}

long long ms_since(std::int64_t t0) { return platform::monotonic_ms() - t0; }

enum class Until { final_state, state_is, progress_at_least };

std::string wait_for(Until what, int target, int limit_ms) {
    const std::int64_t t0 = platform::monotonic_ms();
    std::string trace;
    int last_state = 0x7fffffff, last_progress = 0x7fffffff;
    int state = 0, progress = 0;
    bool reached = false;
    for (;;) {
        state = lib.update_state();
        progress = lib.update_progress();
        if (state != last_state || progress != last_progress) {
            if (!trace.empty()) trace += ',';
            trace += std::to_string(state) + ":" + std::to_string(progress);
            last_state = state;
            last_progress = progress;
        }
        switch (what) {
        case Until::final_state: reached = state == 5 || state < 0; break;
        case Until::state_is: reached = state == target; break;
        case Until::progress_at_least: reached = progress >= target; break;
        }
        if (reached || ms_since(t0) >= limit_ms) break;
        sleep_ms(10);
    }
    return std::string(reached ? "ok" : "timeout") + " state=" + std::to_string(state) +
           " progress=" + std::to_string(progress) + " ms=" + std::to_string(ms_since(t0)) + " trace=" + trace;
}

// The text argument: the rest of the line after the command and one blank.
bool text_arg(const std::string& rest, std::string& text, bool& is_null) {
    is_null = rest == "(null)";
    if (is_null) return true;
    return unescape(rest, text);
}

const char* path_arg(const std::string& word) { return word == "(null)" ? nullptr : word.c_str(); }

// Runs one line; false when the host should end.
bool run_line(const std::string& line) {
    size_t cut = line.find(' ');
    std::string cmd = line.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : line.substr(cut + 1);
    std::vector<std::string> args = split_words(rest);
    int n = 0, m = 0;
    auto result = [&](int value) { emit(cmd + " " + std::to_string(value)); };

    if (cmd.empty()) return true;
    if (cmd == "exit") {
        emit("exit");
        return false;
    }
    if (cmd == "sleep" && args.size() == 1 && parse_int(args[0], n)) {
        sleep_ms(n < 0 ? 0 : n);
        emit("sleep " + args[0]);
    } else if (cmd == "echo") {
        emit("echo " + rest);
    } else if (cmd == "wait_final" && args.size() == 1 && parse_int(args[0], n)) {
        emit(cmd + " " + wait_for(Until::final_state, 0, n));
    } else if (cmd == "wait_state" && args.size() == 2 && parse_int(args[0], m) && parse_int(args[1], n)) {
        emit(cmd + " " + wait_for(Until::state_is, m, n));
    } else if (cmd == "wait_progress_at_least" && args.size() == 2 && parse_int(args[0], m) && parse_int(args[1], n)) {
        emit(cmd + " " + wait_for(Until::progress_at_least, m, n));
    } else if (args.empty() && cmd == "close_comx") {
        result(lib.close_comx());
    } else if (args.empty() && cmd == "error") {
        result(lib.error());
    } else if (args.empty() && cmd == "flush") {
        result(lib.flush());
    } else if (args.empty() && cmd == "init_dll") {
        result(lib.init_dll());
    } else if (args.empty() && cmd == "readbyte") {
        result(lib.readbyte());
    } else if (args.empty() && cmd == "start_test") {
        result(lib.start_test());
    } else if (args.empty() && cmd == "stop_all") {
        result(lib.stop_all());
    } else if (args.empty() && cmd == "stop_test") {
        result(lib.stop_test());
    } else if (args.empty() && cmd == "stop_update") {
        result(lib.stop_update());
    } else if (args.empty() && cmd == "update_progress") {
        result(lib.update_progress());
    } else if (args.empty() && cmd == "update_state") {
        result(lib.update_state());
    } else if (args.size() == 1 && parse_int(args[0], n) &&
               (cmd == "open_comx" || cmd == "portscan" || cmd == "set_adr" || cmd == "sendbyte")) {
        if (cmd == "open_comx") result(lib.open_comx(n));
        if (cmd == "portscan") result(lib.portscan(n));
        if (cmd == "set_adr") result(lib.set_adr(n));
        if (cmd == "sendbyte") result(lib.sendbyte(n));
    } else if (args.size() == 1 && parse_int(args[0], n) && n >= 0 && n <= 4096 &&
               (cmd == "readarray" || cmd == "readstring")) {
        std::vector<unsigned char> buf(static_cast<size_t>(n) + 1, 0);
        int got = cmd == "readarray" ? lib.readarray(buf.data(), n) : lib.readstring(buf.data(), n);
        emit(cmd + " " + std::to_string(got) + (got > 0 ? hex_bytes(buf.data(), got) : std::string()));
    } else if (cmd == "sendarray") {
        std::vector<unsigned char> bytes;
        for (const std::string& w : args) {
            if (w.size() != 2 || hex_digit(w[0]) < 0 || hex_digit(w[1]) < 0) {
                emit("bad " + line);
                return true;
            }
            bytes.push_back(static_cast<unsigned char>(hex_digit(w[0]) * 16 + hex_digit(w[1])));
        }
        unsigned char none = 0;
        result(lib.sendarray(bytes.empty() ? &none : bytes.data(), static_cast<int>(bytes.size())));
    } else if (cmd == "sendstring" || cmd == "set_baudrate") {
        std::string text;
        bool is_null = false;
        if (!text_arg(rest, text, is_null)) {
            emit("bad " + line);
            return true;
        }
        const char* p = is_null ? nullptr : text.c_str();
        result(cmd == "sendstring" ? lib.sendstring(p) : lib.set_baudrate(p));
    } else if (cmd == "start_update" && args.size() == 2) {
        result(lib.start_update(path_arg(args[0]), path_arg(args[1])));
    } else {
        emit("bad " + line);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--library" && i + 1 < argc) {
            path = argv[++i];
        } else {
            emit("host failed unknown argument " + a);
            return 2;
        }
    }
    if (!lib.load(path)) {
        emit("host failed " + lib.error_text);
        return 2;
    }
#if defined(OSTRANA_STDCALL)
    const char* convention = " stdcall";
#else
    const char* convention = "";
#endif
    emit("host ready " + std::to_string(sizeof(void*) * 8) + "-bit" + convention);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!run_line(line)) break;
    }
    return 0;
}
