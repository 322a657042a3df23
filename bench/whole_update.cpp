// A whole update of a 256 KiB firmware image through the exported functions, against
// ostrana-sim answering at once with full-length replies, compared with the fixed waits the
// protocol mandates plus the wire time of the bytes exchanged at 38400 baud.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ostrana.h"
#include "sections.h"
#include "update/update_job.h"

namespace bench {

namespace {

constexpr int com_number = 3;
constexpr double byte_s = 10.0 / 38400;  // 8N1: 10 bits a byte
constexpr int chunk = 128;

// Few large blocks, all inside the sectors the erase clears (A-E, G-J; F stays as it is) or
// in RAM: 224 KiB of flash and 32 KiB of RAM, so only five "SA" waits of 650 ms.
struct Block {
    std::uint32_t address;  // words
    std::uint32_t bytes;
};
const Block blocks[] = {
    {0x3D8000, 65536},  // J, I, H
    {0x3E0000, 32768},  // G
    {0x3E8000, 65536},  // E, D
    {0x3F0000, 65536},  // C, B, A
    {0x008000, 32768},  // RAM
};

void make_firmware(const Setup& s, const std::string& out) {
    std::string layout;
    for (const Block& b : blocks) layout += fmt(" %u:%u", b.address, b.bytes);
    std::string cmd = "python3 - " + s.imagetool + " " + out + layout +
                      " <<'EOF'\n"
                      "import os, random, sys\n"
                      "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
                      "import ostrana_image as t\n"
                      "rnd = random.Random(1)\n"
                      "blocks = [(int(a), rnd.randbytes(int(n))) for a, n in (x.split(':') for x in sys.argv[3:])]\n"
                      "open(sys.argv[2], 'wb').write(t.ascii_hex(t.boot_table(blocks)))\n"
                      "EOF";
    int rc = std::system(cmd.c_str());
    if (rc != 0) die("the image tool failed to make the firmware image (" + s.imagetool + ")");
}

struct Wire {
    long host = 0, sim = 0, exchanges = 0, sa = 0;
};

Wire count_wire(long loader_bytes) {
    Wire w;
    w.host = w.sim = 1 + loader_bytes + 10;  // "A", the loader, ten zero bytes: all echoed
    w.exchanges = 1 + loader_bytes + 10;
    w.host += 3, w.sim += 9, w.exchanges += 1;    // "CS\r", "C:0105\r\n>"
    w.host += 9 * 4, w.sim += 9 * 5, w.exchanges += 9;  // nine erases
    for (const Block& b : blocks) {
        char command[16];
        CUpdateJob::to_text(command, b.address, 10);
        long sa = 3 + static_cast<long>(std::string(command).size());  // "SA" digits CR, echoed
        w.host += sa, w.sim += sa, w.exchanges += 1, w.sa += 1;
        for (std::uint32_t done = 0; done < b.bytes; done += chunk) {
            long n = std::min<long>(chunk, b.bytes - done);
            w.host += n + 6 + 3, w.sim += 5 + 5, w.exchanges += 2;  // SD frame, WD
        }
    }
    return w;
}

struct Outcome {
    double seconds;
    long flash_bytes;
};

Outcome run_update(const Setup& s, const std::string& firmware, bool paced) {
    std::string flash_out = s.com->file(paced ? "flash-paced.txt" : "flash-unpaced.txt");
    std::vector<std::string> argv = {s.sim, "--link", s.com->com(com_number), "--flash-out", flash_out};
    if (paced) argv.insert(argv.end(), {"--baud", "38400"});
    FarEnd sim;
    std::string why;
    if (!sim.start(argv, why)) die(why);
    open_comx(com_number);
    double t0 = now_s();
    if (start_update(s.loader.c_str(), firmware.c_str()) != 0) die("start_update refused the update");
    int state;
    while ((state = update_state()) >= 1 && state <= 4) sleep_s(0.001);
    double t1 = now_s();
    int result = error();
    close_comx();
    sim.stop();
    if (state != 5 || result != 1) die(fmt("whole update: ended in state %d, result %d", state, result));

    long bytes = 0;
    std::ifstream in(flash_out);
    std::string address, hex;
    while (in >> address >> hex) bytes += static_cast<long>(hex.size() / 2);
    std::remove(flash_out.c_str());
    return {t1 - t0, bytes};
}

}  // namespace

void whole_update(const Setup& s, std::vector<Row>& rows) {
    std::string firmware = s.com->file("firmware-256k.hex");
    make_firmware(s, firmware);
    long image_bytes = 0;
    for (const Block& b : blocks) image_bytes += b.bytes;

    long loader_bytes = CUpdateJob::count_data_bytes(s.loader.c_str());
    Wire w = count_wire(loader_bytes);
    double fixed = 2 * 1.0 + 0.650 * static_cast<double>(w.sa);
    double wire = static_cast<double>(w.host + w.sim) * byte_s;

    std::printf("whole update: unpaced run\n");
    std::fflush(stdout);
    Outcome fast = run_update(s, firmware, false);
    std::printf("whole update: paced run at 38400 baud (about %.0f s)\n", fixed + wire);
    std::fflush(stdout);
    Outcome paced = run_update(s, firmware, true);
    std::remove(firmware.c_str());
    for (long got : {fast.flash_bytes, paced.flash_bytes}) {
        if (got != image_bytes) die(fmt("whole update: the simulator holds %ld bytes, the image %ld", got, image_bytes));
    }

    Row r;
    r.figure = "whole update, 256 KiB, sim paced at 38400 baud";
    r.measured = fmt("%.2f s", paced.seconds);
    r.baseline = fmt("%.2f s (waits %.2f + wire %.2f)", fixed + wire, fixed, wire);
    r.ratio = paced.seconds / (fixed + wire);
    r.goal = "<= 1.02";
    r.verdict = r.ratio <= 1.02 ? 1 : 0;
    r.note = fmt("5 blocks (64+32+64+64 KiB flash, 32 KiB RAM), %ld-byte sample loader; %ld bytes to the sim, "
                 "%ld back, %ld exchanges; the sim charges a burst of n bytes n-1 byte times (its first byte "
                 "is free), %.2f s less than the model over this run",
                 loader_bytes, w.host, w.sim, w.exchanges, 2 * static_cast<double>(w.exchanges) * byte_s);
    rows.push_back(r);

    // Against an unpaced sim the time beyond the fixed waits is what the library, the pty and
    // the sim add per exchange; on a line that takes exactly 10 bits a byte the update would
    // take the model's time plus that.
    double extra = fast.seconds - fixed;
    Row u;
    u.figure = "whole update, 256 KiB, sim unpaced: time beyond the waits";
    u.measured = fmt("%.2f s (%.0f us per exchange)", extra, extra * 1e6 / static_cast<double>(w.exchanges));
    u.baseline = fmt("%.2f s model at 38400", fixed + wire);
    u.ratio = 1 + extra / (fixed + wire);
    u.goal = "<= 1.02";
    u.verdict = -1;
    u.note = fmt("unpaced update took %.2f s against %.2f s of fixed waits; ratio = projected ratio on an exact "
                 "38400 line (1 + extra / model)",
                 fast.seconds, fixed);
    rows.push_back(u);
}

}  // namespace bench
