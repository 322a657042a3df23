// Ostrana for C# (.NET Framework, .NET, Mono): the 21 functions of ostrana.h.
//
// The library: "ostrana" is ostrana.dll on Windows, libostrana.so on Linux. A process loads
// the DLL of its own width: win64\ostrana.dll for a 64-bit process, win32\ostrana.dll for a
// 32-bit one (x86, or AnyCPU with "Prefer 32-bit"). For AnyCPU, call
// Ostrana.UseArchiveFolder(folder of the release archive) once before the first call: it picks
// win32\ or win64\ by Environment.Is64BitProcess.
//
// The calling convention is Cdecl: right for win32\ and win64\ (a 64-bit process has only the
// one convention) and Linux. DllImport's default on x86 is StdCall, which would unbalance the
// stack on every call with arguments; to use win32-stdcall\ostrana.dll instead, compile with
// /define:OSTRANA_STDCALL.
//
// Buffers are byte[] (readarray fills at most buffer.Length bytes: pass that as n); texts are
// ANSI (8-bit) strings, as the library takes them.
using System;
using System.IO;
using System.Runtime.InteropServices;

public static class Ostrana
{
    const string Library = "ostrana";
#if OSTRANA_STDCALL
    const CallingConvention Convention = CallingConvention.StdCall;
#else
    const CallingConvention Convention = CallingConvention.Cdecl;
#endif

    // Update states, as update_state() reports them.
    public const int StateIdle = 0, StateLoader = 1, StateIdentify = 2, StateErase = 3, StateProgram = 4,
                     StateDone = 5, StateLoaderFailed = -1, StateIdentifyFailed = -2, StateEraseFailed = -3,
                     StateProgramFailed = -4;
    // Result codes, as error() reports them.
    public const int ResultDone = 1, ResultNone = 0, ResultFile = -1, ResultPort = -2, ResultNoAEcho = -4,
                     ResultBadEcho = -5, ResultBlock = -6, ResultStopped = -7, ResultEraseEnded = -8,
                     ResultStray = -9, ResultOddReply = -10;

    [DllImport(Library, CallingConvention = Convention)] public static extern int close_comx();
    [DllImport(Library, CallingConvention = Convention)] public static extern int error();
    [DllImport(Library, CallingConvention = Convention)] public static extern int flush();
    [DllImport(Library, CallingConvention = Convention)] public static extern int init_dll();
    [DllImport(Library, CallingConvention = Convention)] public static extern int open_comx(int n);
    [DllImport(Library, CallingConvention = Convention)] public static extern int portscan(int n);
    [DllImport(Library, CallingConvention = Convention)] public static extern int readarray([Out] byte[] buf, int n);
    [DllImport(Library, CallingConvention = Convention)] public static extern int readbyte();
    [DllImport(Library, CallingConvention = Convention)] public static extern int readstring([Out] byte[] buf, int n);
    [DllImport(Library, CallingConvention = Convention)] public static extern int sendarray(byte[] buf, int n);
    [DllImport(Library, CallingConvention = Convention)] public static extern int sendbyte(int b);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int sendstring(string text);
    [DllImport(Library, CallingConvention = Convention)] public static extern int set_adr(int a);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int set_baudrate(string text);
    [DllImport(Library, CallingConvention = Convention)] public static extern int start_test();
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int start_update(string loader_path, string firmware_path);
    [DllImport(Library, CallingConvention = Convention)] public static extern int stop_all();
    [DllImport(Library, CallingConvention = Convention)] public static extern int stop_test();
    [DllImport(Library, CallingConvention = Convention)] public static extern int stop_update();
    [DllImport(Library, CallingConvention = Convention)] public static extern int update_progress();
    [DllImport(Library, CallingConvention = Convention)] public static extern int update_state();

    [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
    static extern bool SetDllDirectory(string path);

    // Windows, AnyCPU: the DLL of this process's width from the release archive's folder
    // (win64\ or win32\). Call before the first call of the library. Elsewhere: nothing.
    public static void UseArchiveFolder(string archiveFolder)
    {
        if (Environment.OSVersion.Platform != PlatformID.Win32NT) return;
        string width = Environment.Is64BitProcess ? "win64" : "win32";
        if (!SetDllDirectory(Path.Combine(archiveFolder, width)))
            throw new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error());
    }
}
