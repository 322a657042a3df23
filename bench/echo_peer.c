/*
 * Echo peer for the benchmark: a pseudo-terminal whose master side sends back every byte
 * the moment it arrives. Prints "ready <slave path>" once it serves; runs until killed.
 * It keeps a slave descriptor of its own open, so the master never reads a hang-up while
 * the measured side closes and reopens the slave.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int set_raw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return tcsetattr(fd, TCSANOW, &t);
}

int main(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "echo_peer: no pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    char name[256];
    if (ptsname_r(master, name, sizeof name) != 0) {
        fprintf(stderr, "echo_peer: ptsname: %s\n", strerror(errno));
        return 1;
    }
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0 || set_raw(slave) != 0) {
        fprintf(stderr, "echo_peer: %s: %s\n", name, strerror(errno));
        return 1;
    }
    printf("ready %s\n", name);
    fflush(stdout);

    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf); /* blocking: the quickest wake-up */
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "echo_peer: read: %s\n", n == 0 ? "end of file" : strerror(errno));
            return 1;
        }
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(master, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fprintf(stderr, "echo_peer: write: %s\n", strerror(errno));
                return 1;
            }
            done += w;
        }
    }
}
