// The real ostrana-sim: argument errors, and a hand-made exchange over its pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ostrana_version.h"
#include "sim_wire.h"

#ifndef OSTRANA_SIM_BINARY
#error "OSTRANA_SIM_BINARY must name the simulator binary"
#endif

namespace {

// A file that cannot be opened gives an empty string, which lets a caller poll for a file that is
// yet to be written.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads from fd until n bytes came or ms passed.
std::string read_some(int fd, std::size_t n, int ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        // Measured against a fixed end, so bytes that trickle in do not extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        // Asks for no more than is still wanted; later bytes stay queued for the next call. End of
        // file, a hang-up or an error ends the loop early, and the caller gets what came until
        // then.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Runs the simulator as a child process with its stdout and stderr on pipes. A test waits for the
// ready line before it uses the pseudo-terminal; the destructor kills and reaps a child still
// running, so a failed ASSERT leaves no process behind.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout
    int err = -1;  // its stderr

    explicit Child(const std::vector<std::string>& args) {
        int o[2], e[2];
        if (pipe(o) != 0 || pipe(e) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            close(o[0]);
            close(e[0]);
            std::vector<char*> argv;
            std::string bin = OSTRANA_SIM_BINARY;
            argv.push_back(bin.data());
            // execv wants writable char pointers, so they point into this copy and into bin, both
            // of which live until the call.
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // Reached only when execv failed; 127 differs from the codes 0 and 2 the tests expect.
            _exit(127);
        }
        // The parent must give up its write ends, or its reads would run into their time limit
        // instead of seeing end of file when the child exits.
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
    }
    ~Child() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    // Exit code, or -1 when the process did not end within ms.
    int wait_exit(int ms) {
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // The child is reaped and its number may be reused, so the destructor must neither
                // wait for it nor signal it.
                pid = -1;
                // A death by signal shows as 128 plus the signal number, 137 for SIGKILL, and so
                // cannot pass for a normal exit with 0 or 2.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Reads one byte at a time so that nothing after the newline is taken. "ready /dev/pts/5\n"
    // has 17 characters; dropping the 6 of the prefix and the newline leaves the 10 of the path.
    // The result is empty when the output ends, pauses for 5 s or starts with another line.
    std::string ready_path() {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            std::string more = read_some(out, 1, 5000);
            if (more.empty()) return "";
            line += more;
        }
        if (line.rfind("ready ", 0) != 0) return "";
        return line.substr(6, line.size() - 7);
    }
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/ostrana-sim-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Raw mode is needed because a cooked terminal would echo the simulator's bytes back to it and
// translate CR and LF. A speed of 0 leaves the rate as it stands.
int open_raw(const std::string& path, speed_t speed = 0) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    if (speed != 0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// A failed ASSERT in here returns from put alone; the calling test is marked as failed but goes
// on.
void put(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
void put(int fd, const std::string& s) { put(fd, bytes_of(s)); }

// Covers unknown options, missing or bad values, options that exclude each other, and paths that
// cannot be used. Each must end the program with one line on stderr and nothing on stdout, so no
// ready line appears.
TEST(SimBinary, BadArgumentsExitWithCode2AndOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--bad-wd"},
        {"--bad-wd", "0"},
        {"--cut-reply", "x"},
        {"--refuse-erase", "K"},
        {"--corrupt-rate", "1.5"},
        {"--baud", "0"},
        {"--short-replies=1"},
        {"--pty", "--device", "/dev/null"},
        {"--device", "/nonexistent/ttyX"},
        {"--transcript", "/nonexistent/dir/t.txt"},
        {"--flash-out", "/nonexistent/dir/f.txt"},
        {"--link", "/nonexistent/dir/COM1"},
        {"--loader", "/nonexistent/loader.hex"},
        {"--loader", OSTRANA_SIM_BINARY},  // no image
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        Child c(args);
        ASSERT_GT(c.pid, 0);
        // Waiting before reading works here because a single line fits into the pipe's buffer and
        // cannot block the child.
        EXPECT_EQ(c.wait_exit(5000), 2) << shown;
        std::string err = read_some(c.err, 4096, 1000);
        EXPECT_FALSE(err.empty()) << shown;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": " << err;
        EXPECT_EQ(read_some(c.out, 100, 100), "") << shown;
    }
}

// One whole session by hand: the start byte, the loader download with its echoes, ten zero bytes,
// then identity, erase, address, data and the final command. Afterwards the flash dump, the wire
// record and the transcript must agree with what was sent.
TEST(SimBinary, ServesAPtyThroughItsLinkAndRecordsTheExchange) {
    TempDir dir;
    const std::string link = dir / "COM3", transcript = dir / "t.txt", wire = dir / "w.bin", flash = dir / "f.txt";
    const Bytes table = boot_table({{0x3F6000, {0x12, 0x34}}});
    TempImage loader(ascii_hex(table), "sim-loader");  // a loader of the test's own, named to the ROM
    Child sim({"--link", link, "--transcript", transcript, "--wire-out", wire, "--flash-out", flash, "--loader",
               loader.path()});
    const std::string slave = sim.ready_path();
    ASSERT_FALSE(slave.empty());
    // readlink writes no terminating zero, so the buffer is zeroed and its last byte kept out of
    // reach.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(slave, target);

    int fd = open_raw(link);
    ASSERT_GE(fd, 0);
    Bytes sent;
    // Whatever goes through here is also added to sent, which the wire file has to equal at the
    // end; a plain put would be missing from that comparison.
    auto xfer = [&](const Bytes& b, std::size_t n, int ms) {
        sent.insert(sent.end(), b.begin(), b.end());
        put(fd, b);
        return read_some(fd, n, ms);
    };
    EXPECT_EQ(xfer(bytes_of("A"), 1, 2000), "A");
    for (std::uint8_t b : table) ASSERT_EQ(xfer({b}, 1, 2000), std::string(1, static_cast<char>(b)));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(xfer({0}, 1, 2000), std::string(1, '\0')) << i;
    EXPECT_EQ(xfer({0}, 1, 300), "") << "only ten zero bytes are echoed";

    // The host closes and reopens its port: the line stays up.
    close(fd);
    fd = open_raw(link);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xfer(bytes_of("CS\r"), 9, 2000), "C:0105\r\n>");
    EXPECT_EQ(xfer(bytes_of("EFA\r"), 5, 2000), "OK\r\n>");
    // Asks for 15 bytes though 10 are expected: an "OK\r\n>" after the echo would make up the
    // other 5, so the 700 ms must run out without it. 4153344 is 0x3F6000, the address seen in the
    // dump below.
    EXPECT_EQ(xfer(bytes_of("SA4153344\r"), 15, 700), "SA4153344\r");
    EXPECT_EQ(xfer(sd_frame({0x12, 0x34, 0x56, 0x78}), 5, 2000), "OK\r\n>");
    EXPECT_EQ(xfer(bytes_of("WD\r"), 5, 2000), "OK\r\n>");

    kill(sim.pid, SIGUSR1);  // the flash dump while it serves
    std::string dump;
    // The signal is handled in the simulator's own time, so the file is polled for up to about 2
    // s.
    for (int i = 0; i < 200 && dump.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dump = slurp(flash);
    }
    EXPECT_EQ(dump, "003F6000 12345678\n");

    close(fd);
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(5000), 0);
    struct stat st {};
    // lstat looks at the link itself; stat would fail as well for a link left behind whose target
    // is gone, and hide the leftover.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed at exit";

    EXPECT_EQ(slurp(wire), std::string(sent.begin(), sent.end()));
    const std::string t = slurp(transcript);
    for (const char* line : {" host 41\n", " cmd rom A\n", " sim 41\n", " cmd rom byte 32\n", " cmd loader start\n",
                             " cmd zero-echo 10\n", " cmd CS\n", " sim 43 3A 30 31 30 35 0D 0A 3E\n", " cmd EFA\n",
                             " cmd SA 4153344\n", " cmd SD 4 crc ok\n", " cmd WD ok\n"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line;
    }
    // The transcript must also have the order right: the loader starts once the last of the 32
    // table bytes is in.
    EXPECT_LT(t.find(" cmd rom byte 32\n"), t.find(" cmd loader start\n"));
    EXPECT_EQ(t.find(" cmd zero-echo 11"), std::string::npos);
}

// Without --loader the ROM runs the sample loader only: a firmware image sent in its place (the
// two images swapped) is echoed and run, and then nothing answers.
TEST(SimBinary, AnotherTableThanTheSampleLoaderGetsNoAnswer) {
    TempDir dir;
    const std::string transcript = dir / "t.txt";
    Child sim({"--transcript", transcript});
    const std::string slave = sim.ready_path();
    ASSERT_FALSE(slave.empty());
    int fd = open_raw(slave);
    ASSERT_GE(fd, 0);
    put(fd, "A");
    EXPECT_EQ(read_some(fd, 1, 2000), "A");
    const Bytes table = boot_table({{0x3F6000, {0x12, 0x34}}});
    for (std::uint8_t b : table) {
        put(fd, Bytes{b});
        ASSERT_EQ(read_some(fd, 1, 2000), std::string(1, static_cast<char>(b)));
    }
    // The session with a loader named by --loader gets this zero echoed; here the program that was
    // started stays silent.
    put(fd, Bytes{0});
    EXPECT_EQ(read_some(fd, 1, 300), "") << "no zero echo";
    put(fd, "CS\r");
    EXPECT_EQ(read_some(fd, 1, 300), "") << "no identity";
    close(fd);
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(5000), 0);
    const std::string t = slurp(transcript);
    EXPECT_NE(t.find(" cmd rom started a program that is no known loader"), std::string::npos) << t;
    EXPECT_EQ(t.find(" cmd loader start"), std::string::npos) << t;
}

// The limit counts bytes taken from the host: 'A', 0xAA and 0x08 make three. The two zeros sent in
// the same write must not show up in the wire file, yet the exit code is 0 and the flash file is
// still written.
TEST(SimBinary, DieAfterClosesTheLineAndExits) {
    TempDir dir;
    const std::string wire = dir / "w.bin", flash = dir / "f.txt";
    Child sim({"--die-after", "3", "--wire-out", wire, "--flash-out", flash});
    const std::string slave = sim.ready_path();
    ASSERT_FALSE(slave.empty());
    int fd = open_raw(slave);
    ASSERT_GE(fd, 0);
    put(fd, "A");
    EXPECT_EQ(read_some(fd, 1, 2000), "A");
    put(fd, Bytes{0xAA});
    EXPECT_EQ(read_some(fd, 1, 2000), "\xAA");
    put(fd, Bytes{0x08, 0x00, 0x00});  // the third byte is the last one taken
    EXPECT_EQ(sim.wait_exit(5000), 0);
    EXPECT_EQ(read_some(fd, 1, 300), "");
    pollfd p{fd, POLLIN, 0};
    // poll reports a hang-up or an error even though just POLLIN was asked for.
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << "the far end sees the line go";
    close(fd);
    EXPECT_EQ(slurp(wire), std::string("A\xAA\x08"));
    EXPECT_TRUE(std::ifstream(flash).good());
}

TEST(SimBinary, VersionAndHelp) {
    Child version({"--version"});
    // Fewer than 100 bytes come; the read ends with the end of file at the child's exit.
    EXPECT_EQ(read_some(version.out, 100, 5000), std::string("ostrana-sim ") + OSTRANA_VERSION_TEXT + "\n");
    EXPECT_EQ(version.wait_exit(5000), 0);
    Child help({"--help"});
    // Read before the exit is awaited, so that a long text cannot fill the pipe and keep the child
    // from ending.
    const std::string text = read_some(help.out, 1 << 16, 5000);
    EXPECT_EQ(help.wait_exit(5000), 0);
    for (const char* option : {"--baud B", "--latency-ms N", "--device PATH", "--silent-erase L", "--version"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

// The host's side of the pty decides the rate it talks at; the paced simulator garbles a wrong one.
TEST(SimBinary, AHostAtAnotherRateIsGarbledAndTheRightRateIsNot) {
    Child sim({"--baud", "9600"});
    const std::string slave = sim.ready_path();
    ASSERT_FALSE(slave.empty());
    int fd = open_raw(slave, B38400);
    ASSERT_GE(fd, 0);
    put(fd, "A");
    // Either a garbled byte or no answer at all passes; just a correct echo would be wrong.
    EXPECT_NE(read_some(fd, 1, 700), "A");
    // Drops leftovers in both directions, so that the last read cannot mistake an old byte for the
    // new echo.
    tcflush(fd, TCIOFLUSH);
    termios t{};
    tcgetattr(fd, &t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the ROM drops a half-heard start
    tcflush(fd, TCIOFLUSH);
    put(fd, "A");
    EXPECT_EQ(read_some(fd, 1, 2000), "A");
    close(fd);
}

TEST(SimBinary, LatencyHoldsEveryAnswerBack) {
    Child sim({"--latency-ms", "300"});
    const std::string slave = sim.ready_path();
    ASSERT_FALSE(slave.empty());
    int fd = open_raw(slave);
    ASSERT_GE(fd, 0);
    // Taken before the byte is sent, so the 300 ms are measured over the whole round trip. The
    // first read gives up empty after 100 ms, and the second then collects the held answer.
    auto t0 = std::chrono::steady_clock::now();
    put(fd, "A");
    EXPECT_EQ(read_some(fd, 1, 100), "") << "not before the latency";
    EXPECT_EQ(read_some(fd, 1, 3000), "A");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    close(fd);
}

}  // namespace
