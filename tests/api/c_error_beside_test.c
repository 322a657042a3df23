/* Our error() beside another library's use of the C library's error(3): that library's message
 * must still reach stderr and error(status, ...) must still end the process; ours still answers.
 *   c_error_beside_test        (linked with libostrana before the other library) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrana.h"

void report_through_c_error(const char *text);
void exit_through_c_error(void);

int main(void) {
    int failures = 0;
    int out[2];
    if (pipe(out) != 0) return 2;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 2);
        report_through_c_error("a message of the other library");
        exit_through_c_error();
        _exit(0); /* error(3, ...) did not end the process */
    }
    close(out[1]);
    char text[512] = {0};
    size_t got = 0;
    ssize_t k;
    while (got < sizeof text - 1 && (k = read(out[0], text + got, sizeof text - 1 - got)) > 0) got += (size_t)k;
    int status = 0;
    waitpid(child, &status, 0);
    if (!strstr(text, "a message of the other library")) {
        printf("FAILED: the other library's error(3) message did not reach stderr (got \"%s\")\n", text);
        ++failures;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) {
        printf("FAILED: error(3, ...) of the other library did not end the process with status 3\n");
        ++failures;
    }
    if (error() != 0) {
        printf("FAILED: our error() answers %d on a fresh library\n", error());
        ++failures;
    }
    if (failures) return 1;
    printf("error(3) beside the library: ok\n");
    return 0;
}
