#include <ostrana.h>
#include <stdio.h>

int main(void) {
    /* A fresh library: no update has run, no port is open, ports above 9 are refused. */
    int ok = update_state() == OSTRANA_STATE_IDLE && error() == OSTRANA_RESULT_NONE && open_comx(10) == -1 &&
             close_comx() == -1 && portscan(256) == -1;
    printf("consumer: %s\n", ok ? "ok" : "unexpected results");
    return ok ? 0 : 1;
}
