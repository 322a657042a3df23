/*
 * Ostrana: firmware update of a motion controller over a serial (COM) line,
 * and pass-through access to the controllers on that line.
 *
 * Every function uses the C calling convention (cdecl) and is exported under
 * its plain, undecorated name; the Windows DLL also exports each name by
 * ordinal (1 to 21, in alphabetical order of the names). The second 32-bit
 * DLL (win32-stdcall), for hosts that call only stdcall (VB6, VBA, C#'s
 * default on x86), has the same names and ordinals as __stdcall functions:
 * define OSTRANA_STDCALL before this header to call that one. Integers are 32-bit
 * signed; texts are zero-terminated 8-bit strings. -1 is the one failure and
 * refusal value at this boundary.
 *
 * The library's settings are three environment variables:
 * - OSTRANA_COM_DIR (Linux): COM n is $OSTRANA_COM_DIR/COM<n> when it is set
 *   (a directory of links to serial devices), else /dev/ttyS<n-1>.
 * - OSTRANA_REPLY_WAIT, read at each start_update: "full" (unset or anything
 *   else) reads each loader reply to its count or its read's time-out; "end"
 *   reads each reply to the length this loader's first reply of its kind had,
 *   and fails the update (OSTRANA_RESULT_STRAY, OSTRANA_RESULT_ODD_REPLY) on
 *   any byte outside the replies or any reply unlike the first of its kind.
 * - OSTRANA_ERASE_EARLY_END, read at each start_update: what a failed reply to
 *   the erase of sector G, H, I or J does. "pass": the erase ends there as a
 *   success (the part has no such sectors); "fail": the update fails in state
 *   -3 with OSTRANA_RESULT_ERASE_ENDED. Unset (or anything else): "pass" with
 *   the reply wait full, "fail" with end.
 */
#ifndef OSTRANA_H
#define OSTRANA_H

#if defined(_WIN32) && !defined(_WIN64) && defined(OSTRANA_STDCALL)
#define OSTRANA_CALL __stdcall
#elif defined(_WIN32)
#define OSTRANA_CALL __cdecl
#else
#define OSTRANA_CALL
#endif

/* No function lets a C++ exception out. */
#if defined(__cplusplus)
#define OSTRANA_NOTHROW noexcept
#else
#define OSTRANA_NOTHROW
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Update states, as update_state() reports them. */
#define OSTRANA_STATE_IDLE 0     /* no update has run */
#define OSTRANA_STATE_LOADER 1   /* sending the loader image to the ROM boot loader */
#define OSTRANA_STATE_IDENTIFY 2 /* identifying the running loader */
#define OSTRANA_STATE_ERASE 3    /* erasing the flash sectors */
#define OSTRANA_STATE_PROGRAM 4  /* programming the firmware image */
#define OSTRANA_STATE_DONE 5     /* the update is complete */
#define OSTRANA_STATE_LOADER_FAILED -1
#define OSTRANA_STATE_IDENTIFY_FAILED -2
#define OSTRANA_STATE_ERASE_FAILED -3
#define OSTRANA_STATE_PROGRAM_FAILED -4

/* Result codes, as error() reports them. */
#define OSTRANA_RESULT_DONE 1       /* the update completed */
#define OSTRANA_RESULT_NONE 0       /* no result (also after a failed identify or erase) */
#define OSTRANA_RESULT_FILE -1      /* an image was refused before anything was sent (state -1) */
#define OSTRANA_RESULT_PORT -2      /* the port is not open */
#define OSTRANA_RESULT_NO_A_ECHO -4 /* the ROM boot loader did not echo the opening "A" */
#define OSTRANA_RESULT_BAD_ECHO -5  /* a loader byte other than the last came back wrong */
#define OSTRANA_RESULT_BLOCK -6     /* a data block was refused, or "WD" was not answered "OK" */
#define OSTRANA_RESULT_STOPPED -7   /* stopped by the host (a stop, close_comx or open_comx) */
/* Only where OSTRANA_ERASE_EARLY_END or the reply wait end asks for them (see below): */
#define OSTRANA_RESULT_ERASE_ENDED -8 /* a sector from G to J did not answer its erase "OK" (state -3) */
#define OSTRANA_RESULT_STRAY -9       /* the loader sent bytes where no reply was due (reply wait end) */
#define OSTRANA_RESULT_ODD_REPLY -10  /* a reply unlike the loader's earlier ones of its kind (reply wait end) */

/* Closes a port: -1 when none was open; otherwise non-zero when it closed, 0 when the system's
 * close failed. */
int OSTRANA_CALL close_comx(void) OSTRANA_NOTHROW;
/* Returns the job's result code and clears it. */
int OSTRANA_CALL error(void) OSTRANA_NOTHROW;
/* Discards both queues of the open port; 0. */
int OSTRANA_CALL flush(void) OSTRANA_NOTHROW;
/* Gives the library a fresh port and job; 0, or -1 while an update or the exercise is at work
 * (taken as soon as an update's end is visible). */
int OSTRANA_CALL init_dll(void) OSTRANA_NOTHROW;
/* Closes the port and opens COM n at 38400 8N1 (n up to 9, else -1); 0 whether or not it opened. */
int OSTRANA_CALL open_comx(int n) OSTRANA_NOTHROW;
/* n when COM n exists and can be opened now (n up to 255), else -1. */
int OSTRANA_CALL portscan(int n) OSTRANA_NOTHROW;
/* Reads up to n bytes into buf; the count read (1 to n), or -1 when none came or no port is open. */
int OSTRANA_CALL readarray(unsigned char *buf, int n) OSTRANA_NOTHROW;
/* Reads one byte (0 to 255); -1 when none came within 510 ms or no port is open. */
int OSTRANA_CALL readbyte(void) OSTRANA_NOTHROW;
/* The same function as readarray. */
int OSTRANA_CALL readstring(unsigned char *buf, int n) OSTRANA_NOTHROW;
/* Writes n bytes from buf; the count written, or -1 when no port is open. */
int OSTRANA_CALL sendarray(const unsigned char *buf, int n) OSTRANA_NOTHROW;
/* Writes the low 8 bits of b; that byte's value, or -1 when no port is open. */
int OSTRANA_CALL sendbyte(int b) OSTRANA_NOTHROW;
/* Writes a text without its terminator; the count written, or -1 when no port is open. */
int OSTRANA_CALL sendstring(const char *text) OSTRANA_NOTHROW;
/* Sends the address selection (0x01, then the low 8 bits of a + 47); 0. */
int OSTRANA_CALL set_adr(int a) OSTRANA_NOTHROW;
/* "38400", "9600" or "19200" (anything else: 9600) for the open port; 0. */
int OSTRANA_CALL set_baudrate(const char *text) OSTRANA_NOTHROW;
/* Starts the two-axis exercise; 0, or -1 while it or an update is at work (the exercise until it
 * has sent its closing commands). */
int OSTRANA_CALL start_test(void) OSTRANA_NOTHROW;
/* Starts an update (loader image, firmware image); 0, or -1 while an update or the exercise is at
 * work. Taken as soon as the previous update's end is visible (state 5 or negative, or error() -2). */
int OSTRANA_CALL start_update(const char *loader_path, const char *firmware_path) OSTRANA_NOTHROW;
/* Sends the stop-all byte 0x21; 0. */
int OSTRANA_CALL stop_all(void) OSTRANA_NOTHROW;
/* The same function as stop_update. */
int OSTRANA_CALL stop_test(void) OSTRANA_NOTHROW;
/* Stops both the update and the exercise; 0. A stopped update ends with the negative state of its
 * phase and result -7, as after close_comx or open_comx during it. */
int OSTRANA_CALL stop_update(void) OSTRANA_NOTHROW;
/* The progress of the current phase, 0 to 100. */
int OSTRANA_CALL update_progress(void) OSTRANA_NOTHROW;
/* The update's state (see OSTRANA_STATE_*). */
int OSTRANA_CALL update_state(void) OSTRANA_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* OSTRANA_H */
