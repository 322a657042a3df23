' Ostrana for VB.NET: the 21 functions of ostrana.h, and the smallest update loop (FlashExample).
'
' The library: ostrana.dll of the process's width (win64\ for a 64-bit process, win32\ for
' x86 or AnyCPU with "Prefer 32-bit"); for AnyCPU call Ostrana.UseArchiveFolder(folder) first.
' The calling convention is Cdecl (right for win32\ and win64\); DllImport's default on x86 is
' StdCall. For win32-stdcall\ostrana.dll compile with /define:OSTRANA_STDCALL=True.
' Buffers are Byte(); texts are ANSI strings.
Imports System
Imports System.IO
Imports System.Runtime.InteropServices
Imports System.Threading

Public Module Ostrana
    Private Const Library As String = "ostrana"
#If OSTRANA_STDCALL Then
    Private Const Convention As CallingConvention = CallingConvention.StdCall
#Else
    Private Const Convention As CallingConvention = CallingConvention.Cdecl
#End If

    ' Update states, as update_state() reports them.
    Public Const StateIdle As Integer = 0, StateLoader As Integer = 1, StateIdentify As Integer = 2
    Public Const StateErase As Integer = 3, StateProgram As Integer = 4, StateDone As Integer = 5
    ' Result codes, as error() reports them (once: reading clears it).
    Public Const ResultDone As Integer = 1, ResultNone As Integer = 0, ResultFile As Integer = -1
    Public Const ResultPort As Integer = -2, ResultNoAEcho As Integer = -4, ResultBadEcho As Integer = -5
    Public Const ResultBlock As Integer = -6, ResultStopped As Integer = -7, ResultEraseEnded As Integer = -8
    Public Const ResultStray As Integer = -9, ResultOddReply As Integer = -10

    <DllImport(Library, CallingConvention:=Convention)> Public Function close_comx() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function [error]() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function flush() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function init_dll() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function open_comx(n As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function portscan(n As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function readarray(<Out> buf As Byte(), n As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function readbyte() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function readstring(<Out> buf As Byte(), n As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function sendarray(buf As Byte(), n As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function sendbyte(b As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention, CharSet:=CharSet.Ansi, BestFitMapping:=False)>
    Public Function sendstring(text As String) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function set_adr(a As Integer) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention, CharSet:=CharSet.Ansi, BestFitMapping:=False)>
    Public Function set_baudrate(text As String) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function start_test() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention, CharSet:=CharSet.Ansi, BestFitMapping:=False)>
    Public Function start_update(loader_path As String, firmware_path As String) As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function stop_all() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function stop_test() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function stop_update() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function update_progress() As Integer
    End Function
    <DllImport(Library, CallingConvention:=Convention)> Public Function update_state() As Integer
    End Function

    <DllImport("kernel32", CharSet:=CharSet.Unicode, SetLastError:=True)>
    Private Function SetDllDirectory(path As String) As Boolean
    End Function

    ' Windows, AnyCPU: the DLL of this process's width from the release archive's folder.
    Public Sub UseArchiveFolder(archiveFolder As String)
        If Environment.OSVersion.Platform <> PlatformID.Win32NT Then Return
        Dim width As String = If(Environment.Is64BitProcess, "win64", "win32")
        If Not SetDllDirectory(Path.Combine(archiveFolder, width)) Then
            Throw New System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error())
        End If
    End Sub
End Module

' FlashExample PORT LOADER.hex FIRMWARE.hex: exit code 0 when the firmware is in.
Public Module FlashExample
    Public Function Main(args As String()) As Integer
        If args.Length <> 3 Then
            Console.Error.WriteLine("usage: FlashExample PORT LOADER.hex FIRMWARE.hex")
            Return 2
        End If
        Ostrana.open_comx(Integer.Parse(args(0)))
        If Ostrana.start_update(args(1), args(2)) <> 0 Then
            Console.Error.WriteLine("an update or the exercise is already at work")
            Return 1
        End If
        ' Poll until state 5 (done) or negative (that phase failed). error() returns the result once:
        ' read it at the end. Only with the port not open does the state stay 1 with result -2, so in
        ' phase 1 it is read (and kept) until it shows.
        Dim state As Integer
        Dim taken As Integer = Ostrana.ResultNone
        Do
            state = Ostrana.update_state()
            If state = Ostrana.StateDone OrElse state < 0 Then Exit Do
            If state = Ostrana.StateLoader AndAlso taken = Ostrana.ResultNone Then
                taken = Ostrana.error()
                If taken = Ostrana.ResultPort Then Exit Do
            End If
            Console.WriteLine("phase {0}: {1} %", state, Ostrana.update_progress())
            Thread.Sleep(200)
        Loop
        Dim result As Integer = Ostrana.error()
        If result = Ostrana.ResultNone Then result = taken
        Ostrana.close_comx()
        Console.WriteLine("state {0}, result {1}", Ostrana.update_state(), result)
        Return If(state = Ostrana.StateDone AndAlso result = Ostrana.ResultDone, 0, 1)
    End Function
End Module
