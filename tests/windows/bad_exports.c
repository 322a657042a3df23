/* A DLL with the faults the export check must report: two ordinals swapped, readstring
 * a function of its own, an internal helper exported, a non-system import, and the wall clock. */
#include <windows.h>

/* One line of functions a row (the layout is kept as written from here on). */
/* clang-format off */
#define F(name, value) __declspec(noinline) int __cdecl name(void) { return value; }
F(close_comx, 1) F(error, 2) F(flush, 3) F(init_dll, 4) F(open_comx, 5) F(portscan, 6)
F(readarray, 7) F(readbyte, 8) F(readstring, 9) F(sendarray, 10) F(sendbyte, 11)
F(sendstring, 12) F(set_adr, 13) F(set_baudrate, 14) F(start_test, 15) F(start_update, 16)
F(stop_all, 17) F(stop_update, 19) F(update_progress, 20) F(update_state, 21)
F(leaked_helper, 22)

static int wall_clock(void) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int)now.dwLowDateTime;
}

int __cdecl beep(void) { return MessageBeep(0) + wall_clock(); }
