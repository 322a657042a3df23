/* ref-client: a minimal update client written straight from the line protocol, sharing no code
 * with the library, so that the bench can set the library's times beside an independent one.
 *
 *   ref-client DEVICE LOADER FIRMWARE BAUD [--phase1-only]
 *
 * Prints "ok PHASE1_S TOTAL_S" and exits 0 when the update completed, else "fail WHY" and 1.
 * It keeps the protocol's waits (a read of n bytes ends when they came or after 10 n + 500 ms)
 * and nothing else: no threads, no polling, no stop handling.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Set once by open_line and then shared by purge, put, get and echoed, so nothing may touch the
   line before open_line has run. */
static int fd = -1;

/* The monotonic clock serves both the read deadlines and the printed times, so a change of the
   system date moves neither. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The reason goes to stdout, where the bench looks for "ok" and two numbers; exiting here lets
   callers go on without error returns. */
static void fail(const char* why) {
    printf("fail %s\n", why);
    exit(1);
}

/* The data bytes of an ASCII-hex image: tokens of CR-ended lines up to ETX. */
static uint8_t* read_image(const char* path, size_t* count) {
    FILE* f = fopen(path, "rb");
    if (!f) fail("cannot open an image");
    size_t cap = 4096, n = 0;
    uint8_t* out = malloc(cap);
    char line[256];
    size_t len = 0;
    int c;
    while ((c = fgetc(f)) != EOF && c != 0x03) {
        /* STX drops what the current line has gathered, so text ahead of the image adds no bytes. */
        if (c == 0x02) {
            len = 0;
        } else if (c == '\r') {
            /* A line is decoded only when its CR arrives; characters left over when ETX or the end
               of the file comes first are not counted. */
            for (size_t i = 0; i < len;) {
                while (i < len && line[i] == ' ') ++i;
                if (i == len) break;
                size_t start = i;
                while (i < len && line[i] != ' ') ++i;
                /* Only the first two digits of a token count, and a single digit is taken as the
                   high one: "7" gives 0x70, "3D" gives 0x3D. */
                int hi = line[start], lo = i - start > 1 ? line[start + 1] : '0';
                int h = hi <= '9' ? hi - '0' : hi - 'A' + 10, l = lo <= '9' ? lo - '0' : lo - 'A' + 10;
                if (n == cap) out = realloc(out, cap *= 2);
                out[n++] = (uint8_t)(h * 16 + l);
            }
            len = 0;
        } else if (((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ' ') && len < sizeof line) {
            line[len++] = (char)c;
        }
    }
    fclose(f);
    *count = n;
    return out;
}

static void open_line(const char* device, int baud) {
    /* With O_NONBLOCK neither read nor write blocks; all waiting is done in poll, which is what
       lets get and echoed keep a deadline. */
    fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail("cannot open the device");
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t s = baud == 9600 ? B9600 : baud == 19200 ? B19200 : B38400;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(fd, TCSANOW, &t);
}

/* Also throws away output not yet sent, so it belongs before a command, never between a command
   and its reply. */
static void purge(void) { tcflush(fd, TCIOFLUSH); }

/* write may take only part of the data or, when the output queue is full, none; the loop carries
   on from the first unsent byte. */
static void put(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else {
            struct pollfd w = {fd, POLLOUT, 0};
            poll(&w, 1, 100);
        }
    }
}

static void put_text(const char* s) { put((const uint8_t*)s, strlen(s)); }

/* Up to n bytes, waiting until all came or 10 n + 500 ms passed; the count received. */
static size_t get(uint8_t* buf, size_t n) {
    /* Five bytes get 550 ms, nine get 590 ms and fifteen get 650 ms; the deadline is fixed at the
       start and arriving bytes do not extend it. */
    double end = now_s() + (10.0 * (double)n + 500.0) / 1000.0;
    size_t got = 0;
    while (got < n) {
        double left = end - now_s();
        if (left <= 0) break;
        struct pollfd r = {fd, POLLIN, 0};
        /* The added millisecond rounds up, so a remainder below 1 ms does not turn into a busy
           loop of zero timeouts. */
        if (poll(&r, 1, (int)(left * 1000) + 1) <= 0) continue;
        ssize_t k = read(fd, buf + got, n - got);
        if (k > 0) got += (size_t)k;
    }
    return got;
}

/* The first byte to arrive decides, right or wrong; 510 ms is the same 10 n + 500 rule for one
   byte. */
static int echoed(uint8_t b) {
    uint8_t back;
    purge();
    put(&b, 1);
    double end = now_s() + 0.510;
    while (now_s() < end) {
        struct pollfd r = {fd, POLLIN, 0};
        if (poll(&r, 1, (int)((end - now_s()) * 1000) + 1) > 0 && read(fd, &back, 1) == 1) return back == b;
    }
    return 0;
}

/* Two bytes decide, but five are asked for, so a bare "OK\r" costs the whole 550 ms. With
   wait_for_ever only complete silence starts another read; a wrong answer returns 0 at once. */
static int ok_reply(int wait_for_ever) {
    uint8_t r[5];
    size_t got;
    do got = get(r, 5);
    while (got == 0 && wait_for_ever);
    return got >= 2 && r[0] == 'O' && r[1] == 'K';
}

static void phase1(const uint8_t* loader, size_t n) {
    purge();
    if (!echoed('A')) fail("the A was not echoed");
    sleep(1);
    for (size_t i = 0; i < n; ++i) {
        /* The last byte is sent and its echo awaited like the others, but a wrong or absent echo
           there does not fail the run. */
        if (!echoed(loader[i]) && i + 1 < n) fail("a loader byte came back wrong");
    }
    /* The condition does the sending: up to ten zero bytes, stopping at the first that is not
       echoed, which costs up to 510 ms. */
    for (int k = 0; k < 10 && echoed(0); ++k) {
    }
    sleep(1);
}

static void phase2_3(void) {
    int identified = 0;
    /* Each try purges and asks again, so five silent tries take about 3 s before the run fails. */
    for (int i = 0; i < 5 && !identified; ++i) {
        uint8_t r[9];
        purge();
        put_text("CS\r");
        size_t got = get(r, 9);
        identified = got >= 6 && memcmp(r, "C:0105", 6) == 0;
    }
    if (!identified) fail("the loader was not identified");
    const char* sectors = "ABCDEGHIJ";
    for (int i = 0; sectors[i]; ++i) {
        char cmd[5] = {'E', 'F', sectors[i], '\r', 0};
        purge();
        put_text(cmd);
        if (!ok_reply(1)) {
            /* Sectors A to E must be erased; from G on, a refusal just ends the erasing and the
               update goes on. */
            if (i < 5) fail("an erase was refused");
            break;
        }
    }
}

/* Works from the low bit up and inverts the result; zero bytes of data would give 0. */
static uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xEDB8) : (uint16_t)(c >> 1);
    }
    return (uint16_t)(c ^ 0xFFFF);
}

static void send_chunk(const uint8_t* data, size_t n) {
    /* Room for three header bytes, 128 data bytes, two CRC bytes and the CR, so n must not exceed
       128. The CRC covers the data alone, high byte first. */
    uint8_t frame[134];
    uint16_t crc = crc16(data, n);
    frame[0] = 'S';
    frame[1] = 'D';
    frame[2] = (uint8_t)n;
    memcpy(frame + 3, data, n);
    frame[3 + n] = (uint8_t)(crc >> 8);
    frame[4 + n] = (uint8_t)crc;
    frame[5 + n] = '\r';
    purge();
    put(frame, n + 6);
    if (!ok_reply(0)) fail("a data block was refused");
    put_text("WD\r");
    if (!ok_reply(1)) fail("WD was not answered OK");
}

/* The boot table: a 22-byte preamble, then blocks of word count, address and data. */
static void phase4(const uint8_t* t, size_t n) {
    size_t i = 22;
    while (i + 6 <= n) {
        /* The count is in 16-bit words, low byte first: 00 20 is 0x2000 words, or 16384 bytes. */
        size_t bytes = 2u * t[i] + 512u * t[i + 1];
        /* The high word comes first, each word low byte first: 3D 00 00 80 is 0x3D8000, sent below
           in decimal as "SA4030464\r". */
        uint32_t address = ((uint32_t)t[i + 2] << 16) | ((uint32_t)t[i + 3] << 24) | t[i + 4] |
                           ((uint32_t)t[i + 5] << 8);
        i += 6;
        if (bytes == 0) break;
        if (i + bytes > n) fail("the firmware image ends inside a block");
        char cmd[16];
        /* The reply is read to keep the protocol's wait but not judged; one shorter than 15 bytes
           costs the full 650 ms. */
        uint8_t echo[15];
        snprintf(cmd, sizeof cmd, "SA%u\r", address);
        purge();
        put_text(cmd);
        get(echo, 15);
        /* A block of 300 bytes goes out as 128, 128 and 44. */
        for (size_t done = 0; done < bytes; done += 128)
            send_chunk(t + i + done, bytes - done < 128 ? bytes - done : 128);
        i += bytes;
    }
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: ref-client DEVICE LOADER FIRMWARE BAUD [--phase1-only]\n");
        return 2;
    }
    int phase1_only = argc > 5 && strcmp(argv[5], "--phase1-only") == 0;
    size_t loader_n, firmware_n;
    uint8_t* loader = read_image(argv[2], &loader_n);
    uint8_t* firmware = read_image(argv[3], &firmware_n);
    open_line(argv[1], atoi(argv[4]));
    /* The clock starts after the images are read and the line is open, so neither counts in the
       times. */
    double t0 = now_s();
    phase1(loader, loader_n);
    double t1 = now_s();
    if (!phase1_only) {
        phase2_3();
        phase4(firmware, firmware_n);
    }
    double t2 = now_s();
    printf("ok %.3f %.3f\n", t1 - t0, t2 - t0);
    free(loader);
    free(firmware);
    close(fd);
    return 0;
}
