/* ref-client: the independent client with the protocol's waits, the baseline of the library in
 * its reply wait full: a read of n bytes ends when they came or after 10 n + 500 ms.
 *
 *   ref-client DEVICE LOADER FIRMWARE BAUD [--phase1-only]
 *
 * Prints "ok PHASE1_S TOTAL_S" and exits 0 when the update completed, else "fail WHY" and 1.
 */
#include <poll.h>
#include <unistd.h>

#include "client.h"

/* Up to n bytes, waiting until all came or 10 n + 500 ms passed; the count received. */
static size_t get(uint8_t* buf, size_t n) {
    double end = client_now_s() + (10.0 * (double)n + 500.0) / 1000.0;
    size_t got = 0;
    while (got < n) {
        double left = end - client_now_s();
        if (left <= 0) break;
        struct pollfd r = {client_fd, POLLIN, 0};
        if (poll(&r, 1, (int)(left * 1000) + 1) <= 0) continue;
        ssize_t k = read(client_fd, buf + got, n - got);
        if (k > 0) got += (size_t)k;
    }
    return got;
}

static size_t protocol_read(uint8_t* buf, size_t count, enum reply_kind kind, size_t sent, int patient) {
    (void)kind;
    (void)sent;
    size_t got;
    do got = get(buf, count);
    while (got == 0 && patient);
    return got;
}

int main(int argc, char** argv) { return client_main(argc, argv, "ref-client", protocol_read); }
