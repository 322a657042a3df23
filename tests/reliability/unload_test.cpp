// Unloading the library while a worker runs: dlopen the built library, open a pty port, start
// the exercise or an update, dlclose while the worker is at work, and go on living; the next
// dlopen finds a fresh library. Last, the process exits with a worker still running.
//   unload_test <path of libostrana.so>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "far_end.h"

namespace {

int failures = 0;
#define CHECK(cond, ...)                                          \
    do {                                                          \
        if (!(cond)) {                                            \
            ++failures;                                           \
            std::printf("FAILED line %d: %s: ", __LINE__, #cond); \
            std::printf(__VA_ARGS__);                             \
            std::printf("\n");                                    \
        }                                                         \
    } while (0)

struct Api {
    void* handle = nullptr;
    int (*open_comx)(int);
    int (*close_comx)();
    int (*start_test)();
    int (*start_update)(const char*, const char*);
    int (*update_state)();
    int (*error)();
    int (*init_dll)();

    bool load(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::printf("dlopen: %s\n", dlerror());
            return false;
        }
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            if (!fn) ok = false;
        };
        get(open_comx, "open_comx");
        get(close_comx, "close_comx");
        get(start_test, "start_test");
        get(start_update, "start_update");
        get(update_state, "update_state");
        get(error, "error");
        get(init_dll, "init_dll");
        return ok;
    }
};

bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

bool wait_for(const std::function<bool()>& condition, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// An image that takes seconds to read and no room on disk: STX, a hole of zero bytes (which the
// reading skips), ETX.
std::string sparse_image(long long size) {
    std::string path = "/tmp/ostrana-unload-long-" + std::to_string(getpid()) + ".hex";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && ::write(fd, "\x02", 1) == 1 && ftruncate(fd, size - 1) == 0 &&
              lseek(fd, size - 1, SEEK_SET) == size - 1 && ::write(fd, "\x03", 1) == 1;
    if (fd >= 0) ::close(fd);
    if (!ok) std::printf("could not make %s\n", path.c_str());
    return path;
}

// dlclose while the update thread still reads a very large loader image: the unload waits until the
// thread has left the library's code, however long the read; the host lives on.
int unload_during_a_long_read(const char* library, const std::string& file_name) {
    std::string image = sparse_image(250LL << 20);  // about 0.4 s to read natively, 10 s under TSan
    PtyPeer peer(7);
    Api api;
    if (!api.load(library)) return 1;
    CHECK(api.open_comx(7) == 0, "open");
    CHECK(api.start_update(image.c_str(), image.c_str()) == 0, "start_update");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the read
    CHECK(api.update_state() == 1, "state %d: the read is over already", api.update_state());
    auto before = std::chrono::steady_clock::now();
    CHECK(dlclose(api.handle) == 0, "dlclose: %s", dlerror());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    std::printf("  dlclose took %.2f s\n", took);
    CHECK(took < 60, "dlclose took %.1f s", took);  // a loose bound: the read is not looked at here
    CHECK(!mapped(file_name), "the library is still mapped after dlclose: the case proves nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a worker left behind would fault here
    Bytes after = peer.read_for(200);
    CHECK(after.empty(), "%zu bytes went out after the unload", after.size());
    unlink(image.c_str());
    return failures ? 1 : 0;
}

// One case: the library is loaded, a worker started, the library unloaded under it; then it is
// loaded again and must be fresh. The last case exits with the worker running instead.
int run_case(int round, const char* library, const std::string& file_name, const std::string& loader,
             const std::string& firmware, std::size_t loader_bytes) {
    std::printf("case %d\n", round);
    if (round == 6) return unload_during_a_long_read(library, file_name);
    if (round == 5) {  // the line's far end is read by the parent, which outlives this process
        Api api;
        if (!api.load(library)) return 1;
        CHECK(api.open_comx(8) == 0, "open");
        CHECK(api.start_test() == 0, "start_test");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return failures ? 1 : 0;  // through exit(): the library's unload hook runs at exit
    }
    bool update = round == 1 || round == 2 || round == 3;
    PtyPeer peer(7);
    Api api;
    if (!api.load(library)) return 1;
    CHECK(api.update_state() == 0, "state %d", api.update_state());
    CHECK(api.open_comx(7) == 0, "open");
    Bytes seen;
    std::unique_ptr<FarEnd> far;
    if (update) {
        far = std::make_unique<FarEnd>(peer);
        CHECK(api.start_update(loader.c_str(), firmware.c_str()) == 0, "start_update");
        std::size_t at = round == 1 ? 0 : round == 2 ? 20 : loader_bytes;
        CHECK(wait_for([&] { return far->rom_bytes() >= at; }, 5000), "the update did not get going");
    } else {
        CHECK(api.start_test() == 0, "start_test");
        seen = peer.read_for(200);
        CHECK(!seen.empty(), "the exercise sent nothing");
    }
    auto before = std::chrono::steady_clock::now();
    CHECK(dlclose(api.handle) == 0, "dlclose: %s", dlerror());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    std::printf("  dlclose took %.2f s\n", took);
    CHECK(!mapped(file_name), "the library is still mapped after dlclose: the case proves nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a worker left behind would fault here
    if (!update) {
        Bytes tail = peer.read_for(300);
        seen.insert(seen.end(), tail.begin(), tail.end());
        std::string text(seen.begin(), seen.end());
        CHECK(text.size() >= 10 && text.compare(text.size() - 10, 10,
                                                "\x01"
                                                "0GH\r\x01"
                                                "1GH\r") == 0,
              "the exercise did not send its closing commands");
    }
    far.reset();
    Api again;
    if (!again.load(library)) return 1;
    CHECK(again.update_state() == 0, "state %d after a reload", again.update_state());
    CHECK(again.error() == 0, "a result left from before the reload");
    CHECK(again.close_comx() == -1, "a port left open from before the reload");
    CHECK(dlclose(again.handle) == 0, "dlclose");
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unload_test <libostrana.so>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char* library = argv[1];
    std::string file_name = std::string(library).substr(std::string(library).rfind('/') + 1);
    Bytes loader_data = boot_table({{0x8000, Bytes(64, 0x5A)}});
    std::string loader = temp_file(ascii_hex(loader_data), "unload-loader");
    std::string firmware = temp_file(ascii_hex(boot_table({{0x3F0000, Bytes(16, 0x11)}})), "unload-fw");

    // Each case in a child of its own, so a crash in one does not hide the others.
    const char* names[] = {"dlclose during the exercise",        "dlclose in the update's first pause",
                           "dlclose while loader bytes go",      "dlclose after the loader download",
                           "dlclose during the exercise, again", "process exit with the exercise running",
                           "dlclose during a long image read"};
    int failed_cases = 0;
    for (int round = 0; round < 7; ++round) {
        std::unique_ptr<PtyPeer> line;
        if (round == 5) line = std::make_unique<PtyPeer>(8);
        pid_t child = fork();
        if (child == 0) std::exit(run_case(round, library, file_name, loader, firmware, loader_data.size()));
        int status = 0;
        Bytes seen;
        while (waitpid(child, &status, line ? WNOHANG : 0) == 0) {
            Bytes got = line->read_for(5);
            seen.insert(seen.end(), got.begin(), got.end());
        }
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (line) {
            Bytes tail = line->read_for(300);
            seen.insert(seen.end(), tail.begin(), tail.end());
            std::string text(seen.begin(), seen.end());
            bool closed = text.size() >= 10 && text.compare(text.size() - 10, 10,
                                                            "\x01"
                                                            "0GH\r\x01"
                                                            "1GH\r") == 0;
            if (!closed) {
                std::printf(
                    "FAILED: %s: %zu bytes came, but the exercise was not stopped at exit (no closing "
                    "commands at the end)\n",
                    names[round], seen.size());
                ok = false;
            }
        }
        if (WIFSIGNALED(status))
            std::printf("FAILED: %s: killed by signal %d (%s)\n", names[round], WTERMSIG(status),
                        strsignal(WTERMSIG(status)));
        else if (!ok)
            std::printf("FAILED: %s: exit status %d\n", names[round], WEXITSTATUS(status));
        else
            std::printf("passed: %s\n", names[round]);
        failed_cases += !ok;
    }
    unlink(loader.c_str());
    unlink(firmware.c_str());
    return failed_cases ? 1 : 0;
}
