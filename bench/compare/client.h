/* The independent clients of the bench: one update written straight from the line protocol,
 * sharing no code with the library. The clients differ only in how they read a loader reply
 * (bench/compare/ref_client.c: the protocol's count and time-out; ideal_client.c: exactly the
 * reply's known length), so that the bench can set the library beside each.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

enum reply_kind {
    REPLY_ID, /* the answer to "CS" */
    REPLY_OK, /* the answer to an erase, a data frame or "WD" */
    REPLY_SA  /* the repeat of a set-address command */
};

/* Reads one reply into buf (room for count, the bytes the protocol asks for); returns the bytes
 * got. sent: the command's length (a set-address reply repeats it). patient: the protocol waits
 * for this reply until something comes (an erase, "WD"). */
typedef size_t (*reply_reader)(uint8_t* buf, size_t count, enum reply_kind kind, size_t sent, int patient);

/* The line, open and raw: for the readers. */
extern int client_fd;

double client_now_s(void);
void client_fail(const char* why);

/* Runs "NAME DEVICE LOADER FIRMWARE BAUD [--phase1-only]" (argv[0] the program) with this reader:
 * prints "ok PHASE1_S TOTAL_S" and returns 0 when the update completed, else prints "fail WHY"
 * and exits 1. */
int client_main(int argc, char** argv, const char* name, reply_reader read_reply);
