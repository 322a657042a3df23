/* lib-host: the same update through the library's exports, as a host program runs it: COM1 of
 * $OSTRANA_COM_DIR, the state polled every millisecond.
 *
 *   lib-host LOADER FIRMWARE BAUD [--phase1-only]
 *
 * Prints "ok PHASE1_S TOTAL_S" and exits 0 when the update completed (with --phase1-only: when
 * phase 2 began; the update is then stopped), else "fail STATE RESULT" and 1.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ostrana.h"

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: lib-host LOADER FIRMWARE BAUD [--phase1-only]\n");
        return 2;
    }
    int phase1_only = argc > 4 && strcmp(argv[4], "--phase1-only") == 0;
    open_comx(1);
    if (sendstring("") != 0) {
        printf("fail the port did not open\n");
        return 1;
    }
    if (strcmp(argv[3], "38400") != 0) set_baudrate(argv[3]);
    double t0 = now_s(), t1 = 0;
    if (start_update(argv[1], argv[2]) != 0) {
        printf("fail start_update\n");
        return 1;
    }
    int state;
    while ((state = update_state()) >= 1 && state <= 4) {
        if (state >= 2 && t1 == 0) {
            t1 = now_s();
            if (phase1_only) break;
        }
        usleep(1000);
    }
    double t2 = now_s();
    if (phase1_only && t1 != 0) {
        stop_update();
        while ((state = update_state()) >= 1 && state <= 4) usleep(1000);
        error();
        close_comx();
        printf("ok %.3f %.3f\n", t1 - t0, t1 - t0);
        return 0;
    }
    int result = error();
    close_comx();
    if (state != 5 || result != 1) {
        printf("fail %d %d\n", state, result);
        return 1;
    }
    printf("ok %.3f %.3f\n", t1 - t0, t2 - t0);
    return 0;
}
