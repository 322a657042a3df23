/* The DLL's COM port against an echoing far end (run by com_port_wine.py under Wine).
 * Usage: com_check.exe path\to\ostrana.dll N
 * COM N echoes every byte; COM N+1 does not exist. After "HANGUP!" the far end closes. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int(__cdecl *int_void)(void);
typedef int(__cdecl *int_int)(int);
typedef int(__cdecl *int_text)(const char *);
typedef int(__cdecl *int_buf)(unsigned char *, int);
typedef int(__cdecl *int_cbuf)(const unsigned char *, int);

static int failures = 0;

static void check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) failures++;
}

static HMODULE dll;
/* void (*)(void) is the one function pointer type that casts to any other without a warning
 * (FARPROC returns INT_PTR, which is wider than int in a 64-bit program). */
typedef void (*any_fn)(void);
static any_fn need(const char *name) {
    any_fn f = (any_fn)GetProcAddress(dll, name);
    if (!f) {
        printf("FAIL: no export %s\n", name);
        ExitProcess(1);
    }
    return f;
}

/* Reads exactly n bytes (in as many parts as they come); the count read. */
static int read_all(int_buf readarray, unsigned char *buf, int n) {
    int got = 0;
    while (got < n) {
        int k = readarray(buf + got, n - got);
        if (k <= 0) break;
        got += k;
    }
    return got;
}

/* A readarray of 1000 bytes on another thread: nothing comes, so it would wait 10.5 s. */
static int_buf pending_readarray;
static volatile LONG pending_failed; /* the reads that ended with -1 */
static DWORD WINAPI read_1000(LPVOID unused) {
    static unsigned char buf[4][1000];
    static volatile LONG next = 0;
    (void)unused;
    LONG mine = InterlockedIncrement(&next) % 4;
    if (pending_readarray(buf[mine], 1000) == -1) InterlockedIncrement(&pending_failed);
    return 0;
}

/* Runs `call` while `readers` other threads' readarray(1000) are pending: the call and the
 * reads end promptly (the reads with -1), instead of the reads being sat out. */
static void check_during_pending_reads(int (*call)(void), const char *name, int readers) {
    char what[200];
    HANDLE threads[4];
    pending_failed = 0;
    for (int i = 0; i < readers; i++) threads[i] = CreateThread(NULL, 0, read_1000, NULL, 0, NULL);
    Sleep(300); /* the reads are under way */
    DWORD t0 = GetTickCount();
    int r = call();
    DWORD spent = GetTickCount() - t0;
    DWORD ended = WaitForMultipleObjects((DWORD)readers, threads, TRUE, 3000);
    DWORD read_spent = GetTickCount() - t0;
    for (int i = 0; i < readers; i++) CloseHandle(threads[i]);
    snprintf(what, sizeof what, "%s during %d pending readarray(1000): %d after %lu ms, %ld reads -1 within %lu ms",
             name, readers, r, (unsigned long)spent, (long)pending_failed, (unsigned long)read_spent);
    check(r == 0 && spent < 2000 && ended == WAIT_OBJECT_0 && pending_failed == readers, what);
}

static int_int open_comx_fn;
static int_void close_comx_fn;
static int_void init_dll_fn;
static int com_n;
static int close_call(void) { return close_comx_fn() == 1 ? 0 : -1; }
static int open_call(void) { return open_comx_fn(com_n); }
static int init_call(void) { return init_dll_fn(); }

int main(int argc, char **argv) {
    char what[160];
    if (argc < 3) {
        printf("usage: com_check.exe DLL N\n");
        return 2;
    }
    int n = atoi(argv[2]);
    dll = LoadLibraryA(argv[1]);
    if (!dll) {
        printf("FAIL: cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    int_int portscan = (int_int)need("portscan");
    int_int open_comx = (int_int)need("open_comx");
    int_void close_comx = (int_void)need("close_comx");
    int_int sendbyte = (int_int)need("sendbyte");
    int_void readbyte = (int_void)need("readbyte");
    int_cbuf sendarray = (int_cbuf)need("sendarray");
    int_buf readarray = (int_buf)need("readarray");
    int_text sendstring = (int_text)need("sendstring");
    int_text set_baudrate = (int_text)need("set_baudrate");
    int_void flush = (int_void)need("flush");
    open_comx_fn = open_comx;
    close_comx_fn = close_comx;
    init_dll_fn = (int_void)need("init_dll");
    pending_readarray = readarray;
    com_n = n;

    snprintf(what, sizeof what, "portscan(%d) finds the linked port", n);
    check(portscan(n) == n, what);
    snprintf(what, sizeof what, "portscan(%d) finds no port", n + 1);
    check(portscan(n + 1) == -1, what);
    check(open_comx(n + 1) == 0 && readbyte() == -1, "open_comx of a missing port leaves none open");
    check(open_comx(n) == 0, "open_comx");

    /* Every byte value passes unchanged both ways: no XON/XOFF, parity or CR handling. */
    int bad = -1;
    for (int b = 0; b < 256 && bad < 0; b++)
        if (sendbyte(b) != b || readbyte() != b) bad = b;
    snprintf(what, sizeof what, "bytes 0x00-0xFF echoed one by one (first bad: %d)", bad);
    check(bad < 0, what);
    check(sendbyte(0x1234) == 0x34 && readbyte() == 0x34, "sendbyte sends the low 8 bits");

    unsigned char out[300], in[300];
    for (int i = 0; i < 300; i++) out[i] = (unsigned char)(i * 7);
    check(sendarray(out, 300) == 300, "sendarray returns the count written");
    check(read_all(readarray, in, 300) == 300 && memcmp(in, out, 300) == 0, "300 bytes echoed as an array");

    /* Each line setting is tagged on the line, so the far end can check the speed. */
    static const char *const speeds[][2] = {{"", "@38400@"},     {"9600", "@9600@"},   {"19200", "@19200@"},
                                            {"57600", "@9600@"}, {"38400", "@38400@"}, {"384000", "@9600@"}};
    for (unsigned i = 0; i < sizeof speeds / sizeof speeds[0]; i++) {
        if (i > 0) set_baudrate(speeds[i][0]);
        int len = (int)strlen(speeds[i][1]);
        unsigned char echo[16] = {0};
        snprintf(what, sizeof what, "set_baudrate(\"%s\"), then %s echoed", speeds[i][0], speeds[i][1]);
        check(sendstring(speeds[i][1]) == len && read_all(readarray, echo, len) == len &&
                  memcmp(echo, speeds[i][1], len) == 0,
              what);
    }

    /* Nothing comes: a read waits its time-out (510 ms for one byte) and gives -1. */
    DWORD t0 = GetTickCount();
    int r = readbyte();
    DWORD spent = GetTickCount() - t0;
    snprintf(what, sizeof what, "readbyte with nothing coming: -1 after %lu ms", (unsigned long)spent);
    check(r == -1 && spent >= 400 && spent < 5000, what);
    unsigned char four[4];
    check(readarray(four, 4) == -1, "readarray with nothing coming gives -1");

    /* flush discards what has arrived. */
    sendstring("xyz");
    Sleep(300);
    flush();
    check(readbyte() == -1, "flush discards the echoed bytes");

    /* A close, a reopen or init_dll ends another thread's read at once (the read's request is
     * cancelled, not sat out). */
    check_during_pending_reads(close_call, "close_comx", 1);
    check(open_comx(n) == 0, "open_comx again");
    check_during_pending_reads(open_call, "open_comx", 1);
    check_during_pending_reads(init_call, "init_dll", 1);
    check(open_comx(n) == 0, "open_comx again");
    check_during_pending_reads(open_call, "open_comx", 4);
    check(open_comx(n) == 0 && sendbyte(0x5A) == 0x5A && readbyte() == 0x5A, "open_comx again, and a byte echoed");

    /* The far end goes away: reads keep waiting out their time-out instead of spinning. */
    sendstring("HANGUP!");
    Sleep(300);
    t0 = GetTickCount();
    int all_failed = 1;
    for (int i = 0; i < 3; i++) all_failed &= readbyte() == -1;
    spent = GetTickCount() - t0;
    snprintf(what, sizeof what, "3 reads after the far end closed: -1 each, %lu ms", (unsigned long)spent);
    check(all_failed && spent >= 1200, what);
    check(sendbyte(0x41) == 0x41, "sendbyte still returns the byte after the far end closed");

    check(close_comx() == 1, "close_comx of the open port gives CloseHandle's TRUE");
    check(close_comx() == -1, "a second close_comx gives -1");
    check(readbyte() == -1 && sendbyte(1) == -1, "no transfers once closed");

    FreeLibrary(dll);
    if (failures) {
        printf("com port: %d check(s) failed\n", failures);
        return 1;
    }
    printf("com port: all checks ok (%d-bit)\n", (int)(sizeof(void *) * 8));
    return 0;
}
