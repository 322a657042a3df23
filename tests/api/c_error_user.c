/* A library of the host's that reports through the C library's error(3), as many do. */
#include <error.h>

void report_through_c_error(const char *text) { error(0, 0, "%s", text); }

void exit_through_c_error(void) { error(3, 0, "giving up"); }
