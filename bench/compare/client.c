/* The update both independent clients run (client.h): phases 1 to 4 as the line protocol gives
 * them, with the protocol's waits and nothing else: no threads, no polling, no stop handling.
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

#include "client.h"

/* The phases run in a fixed order from client_main: images decoded, line opened, then phase 1,
   phases 2 and 3, and phase 4. Each sends through put and takes loader replies through the reader
   passed in, which has to be set before the first reply is awaited. A failure ends the process in
   client_fail, so a phase that returns has succeeded. */
int client_fd = -1;
static reply_reader read_reply;

/* Monotonic, so a change of the system clock cannot stretch or cut a deadline or a measured time. */
double client_now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void client_fail(const char* why) {
    printf("fail %s\n", why);
    exit(1);
}

/* The data bytes of an ASCII-hex image: tokens of CR-ended lines up to ETX. */
static uint8_t* read_image(const char* path, size_t* count) {
    FILE* f = fopen(path, "rb");
    if (!f) client_fail("cannot open an image");
    size_t cap = 4096, n = 0;
    uint8_t* out = malloc(cap);
    char line[256];
    size_t len = 0;
    int c;
    while ((c = fgetc(f)) != EOF && c != 0x03) {
        if (c == 0x02) {
            len = 0;
        } else if (c == '\r') {
            for (size_t i = 0; i < len;) {
                while (i < len && line[i] == ' ') ++i;
                if (i == len) break;
                size_t start = i;
                while (i < len && line[i] != ' ') ++i;
                int hi = line[start], lo = i - start > 1 ? line[start + 1] : '0';
                /* Only digits, upper-case A to F and spaces get into the line buffer, so this
                   arithmetic is enough: "3F" gives 3 * 16 + 15 = 63. */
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
    /* Non-blocking, so a full output queue makes write return at once and put does the waiting in
       poll. */
    client_fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (client_fd < 0) client_fail("cannot open the device");
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(client_fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t s = baud == 9600 ? B9600 : baud == 19200 ? B19200 : B38400;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(client_fd, TCSANOW, &t);
}

/* Drops unsent output as well as unread input, so it belongs before a command; straight after one
   it could discard the command itself. */
static void purge(void) { tcflush(client_fd, TCIOFLUSH); }

static void put(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = write(client_fd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else {
            struct pollfd w = {client_fd, POLLOUT, 0};
            poll(&w, 1, 100);
        }
    }
}

static void put_text(const char* s) { put((const uint8_t*)s, strlen(s)); }

/* Sends one byte and waits up to 510 ms (10 * 1 + 500) for it to return. The purge keeps an older
   byte from passing as the echo. Silence and a wrong byte both give 0. */
static int echoed(uint8_t b) {
    uint8_t back;
    purge();
    put(&b, 1);
    double end = client_now_s() + 0.510;
    while (client_now_s() < end) {
        struct pollfd r = {client_fd, POLLIN, 0};
        if (poll(&r, 1, (int)((end - client_now_s()) * 1000) + 1) > 0 && read(client_fd, &back, 1) == 1)
            return back == b;
    }
    return 0;
}

/* Judges only the first two bytes, so the three-byte "OK\r" and the five-byte reply with a prompt
   both pass. */
static int ok_reply(size_t sent, int patient) {
    uint8_t r[5];
    size_t got = read_reply(r, sizeof r, REPLY_OK, sent, patient);
    return got >= 2 && r[0] == 'O' && r[1] == 'K';
}

static void phase1(const uint8_t* loader, size_t n) {
    purge();
    if (!echoed('A')) client_fail("the A was not echoed");
    sleep(1);
    for (size_t i = 0; i < n; ++i) {
        /* The last byte is sent and its echo awaited, but a missing or wrong one is accepted: with
           n = 3, i = 2 fails the test 3 < 3. */
        if (!echoed(loader[i]) && i + 1 < n) client_fail("a loader byte came back wrong");
    }
    /* The condition does the work: zeros go out until one is not echoed, ten at most. */
    for (int k = 0; k < 10 && echoed(0); ++k) {
    }
    sleep(1);
}

static void phase2_3(void) {
    int identified = 0;
    for (int i = 0; i < 5 && !identified; ++i) {
        uint8_t r[9];
        purge();
        put_text("CS\r");
        size_t got = read_reply(r, sizeof r, REPLY_ID, 3, 0);
        identified = got >= 6 && memcmp(r, "C:0105", 6) == 0;
    }
    if (!identified) client_fail("the loader was not identified");
    const char* sectors = "ABCDEGHIJ";
    for (int i = 0; sectors[i]; ++i) {
        char cmd[5] = {'E', 'F', sectors[i], '\r', 0};
        purge();
        put_text(cmd);
        if (!ok_reply(4, 1)) {
            if (i < 5) client_fail("an erase was refused");
            break;
        }
    }
}

static uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xEDB8) : (uint16_t)(c >> 1);
    }
    return (uint16_t)(c ^ 0xFFFF);
}

/* n may be at most 128: 3 header bytes, 128 of data, 2 of CRC and the CR fill the 134. The CRC
   covers the data alone, high byte first. */
static void send_chunk(const uint8_t* data, size_t n) {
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
    if (!ok_reply(n + 6, 0)) client_fail("a data block was refused");
    put_text("WD\r");
    if (!ok_reply(3, 1)) client_fail("WD was not answered OK");
}

/* The boot table: a 22-byte preamble, then blocks of word count, address and data. */
static void phase4(const uint8_t* t, size_t n) {
    size_t i = 22;
    while (i + 6 <= n) {
        /* Counts are in 16-bit words, low byte first: 00 20 is 512 * 32 = 16384 bytes. The address
           has its high word first, each word low byte first: 3D 00 00 80 is 0x3D8000. */
        size_t bytes = 2u * t[i] + 512u * t[i + 1];
        uint32_t address = ((uint32_t)t[i + 2] << 16) | ((uint32_t)t[i + 3] << 24) | t[i + 4] |
                           ((uint32_t)t[i + 5] << 8);
        i += 6;
        if (bytes == 0) break;
        if (i + bytes > n) client_fail("the firmware image ends inside a block");
        char cmd[16];
        uint8_t echo[15];
        snprintf(cmd, sizeof cmd, "SA%u\r", address);
        purge();
        put_text(cmd);
        /* The repeat is not checked; the call is there for its wait. "SA4030464\r" has 10 bytes of
           the 15 asked for, so a reader that waits for the full count spends 10 * 15 + 500 = 650
           ms. */
        read_reply(echo, sizeof echo, REPLY_SA, strlen(cmd), 0);
        for (size_t done = 0; done < bytes; done += 128)
            send_chunk(t + i + done, bytes - done < 128 ? bytes - done : 128);
        i += bytes;
    }
}

int client_main(int argc, char** argv, const char* name, reply_reader reader) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s DEVICE LOADER FIRMWARE BAUD [--phase1-only]\n", name);
        return 2;
    }
    read_reply = reader;
    int phase1_only = argc > 5 && strcmp(argv[5], "--phase1-only") == 0;
    size_t loader_n, firmware_n;
    uint8_t* loader = read_image(argv[2], &loader_n);
    uint8_t* firmware = read_image(argv[3], &firmware_n);
    open_line(argv[1], atoi(argv[4]));
    /* The clock starts once the images are decoded and the line is open, so neither counts in the
       times. */
    double t0 = client_now_s();
    phase1(loader, loader_n);
    double t1 = client_now_s();
    if (!phase1_only) {
        phase2_3();
        phase4(firmware, firmware_n);
    }
    double t2 = client_now_s();
    printf("ok %.3f %.3f\n", t1 - t0, t2 - t0);
    free(loader);
    free(firmware);
    close(client_fd);
    return 0;
}
