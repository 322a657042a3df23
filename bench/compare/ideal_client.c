/* ideal-client: the independent client that knows the loader's replies in advance and reads each
 * to exactly its end, with no count to fill and no time-out to wait out: the best any client can
 * do on that loader, the yardstick of the library's reply wait end.
 *
 *   ideal-client prompt|short DEVICE LOADER FIRMWARE BAUD [--phase1-only]
 *
 * prompt: the loader answers "C:0105\r\n>" and "OK\r\n>"; short: "C:0105\r" and "OK\r". Both repeat
 * a set-address command as it was sent. Prints "ok PHASE1_S TOTAL_S" and exits 0 when the update
 * completed, else "fail WHY" and 1 (also when a reply falls short of its length within 60 s).
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "client.h"

static int short_replies;

/* Exactly n bytes, never one more: the next reply's bytes stay on the line. */
static size_t get_exact(uint8_t* buf, size_t n) {
    double give_up = client_now_s() + 60.0;
    size_t got = 0;
    while (got < n) {
        if (client_now_s() > give_up) client_fail("a reply fell short of its known length");
        struct pollfd r = {client_fd, POLLIN, 0};
        if (poll(&r, 1, 1000) <= 0) continue;
        ssize_t k = read(client_fd, buf + got, n - got);
        if (k > 0) got += (size_t)k;
    }
    return got;
}

static size_t exact_read(uint8_t* buf, size_t count, enum reply_kind kind, size_t sent, int patient) {
    (void)patient;
    size_t length = kind == REPLY_SA ? sent : kind == REPLY_ID ? (short_replies ? 7 : 9) : (short_replies ? 3 : 5);
    if (length > count) client_fail("a known reply is longer than the count asked for");
    return get_exact(buf, length);
}

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "prompt") != 0 && strcmp(argv[1], "short") != 0)) {
        fprintf(stderr, "usage: ideal-client prompt|short DEVICE LOADER FIRMWARE BAUD [--phase1-only]\n");
        return 2;
    }
    short_replies = strcmp(argv[1], "short") == 0;
    argv[1] = argv[0];
    return client_main(argc - 1, argv + 1, "ideal-client", exact_read);
}
