Attribute VB_Name = "Ostrana"
' Ostrana for VBA (Excel, Access, ... ) and VB6: the 21 functions of ostrana.h, and the smallest
' update loop (FlashController). Import this file into the project (File, Import File).
'
' Declare calls only stdcall: 32-bit Office and VB6 need win32-stdcall\ostrana.dll (with
' win32\ostrana.dll every call fails with error 49, "Bad DLL calling convention"). 64-bit Office
' takes win64\ostrana.dll (a 64-bit process has one convention). OstranaLoad picks the one of
' the process and loads it from the release archive's folder, so that "ostrana.dll" is found.
' Buffers: pass the first element of a Byte array (buf(0)); texts: String, passed as ANSI.
' error is a word of the language: the function is declared as ostrana_error (Alias "error").
Option Explicit

#If VBA7 Then
Private Declare PtrSafe Function LoadLibraryA Lib "kernel32" (ByVal path As String) As LongPtr
Private Declare PtrSafe Sub Sleep Lib "kernel32" (ByVal milliseconds As Long)

Public Declare PtrSafe Function close_comx Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function ostrana_error Lib "ostrana.dll" Alias "error" () As Long
Public Declare PtrSafe Function flush Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function init_dll Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function open_comx Lib "ostrana.dll" (ByVal n As Long) As Long
Public Declare PtrSafe Function portscan Lib "ostrana.dll" (ByVal n As Long) As Long
Public Declare PtrSafe Function readarray Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare PtrSafe Function readbyte Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function readstring Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare PtrSafe Function sendarray Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare PtrSafe Function sendbyte Lib "ostrana.dll" (ByVal b As Long) As Long
Public Declare PtrSafe Function sendstring Lib "ostrana.dll" (ByVal text As String) As Long
Public Declare PtrSafe Function set_adr Lib "ostrana.dll" (ByVal a As Long) As Long
Public Declare PtrSafe Function set_baudrate Lib "ostrana.dll" (ByVal text As String) As Long
Public Declare PtrSafe Function start_test Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function start_update Lib "ostrana.dll" (ByVal loader_path As String, ByVal firmware_path As String) As Long
Public Declare PtrSafe Function stop_all Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function stop_test Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function stop_update Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function update_progress Lib "ostrana.dll" () As Long
Public Declare PtrSafe Function update_state Lib "ostrana.dll" () As Long
#Else
Private Declare Function LoadLibraryA Lib "kernel32" (ByVal path As String) As Long
Private Declare Sub Sleep Lib "kernel32" (ByVal milliseconds As Long)

Public Declare Function close_comx Lib "ostrana.dll" () As Long
Public Declare Function ostrana_error Lib "ostrana.dll" Alias "error" () As Long
Public Declare Function flush Lib "ostrana.dll" () As Long
Public Declare Function init_dll Lib "ostrana.dll" () As Long
Public Declare Function open_comx Lib "ostrana.dll" (ByVal n As Long) As Long
Public Declare Function portscan Lib "ostrana.dll" (ByVal n As Long) As Long
Public Declare Function readarray Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare Function readbyte Lib "ostrana.dll" () As Long
Public Declare Function readstring Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare Function sendarray Lib "ostrana.dll" (ByRef buf As Byte, ByVal n As Long) As Long
Public Declare Function sendbyte Lib "ostrana.dll" (ByVal b As Long) As Long
Public Declare Function sendstring Lib "ostrana.dll" (ByVal text As String) As Long
Public Declare Function set_adr Lib "ostrana.dll" (ByVal a As Long) As Long
Public Declare Function set_baudrate Lib "ostrana.dll" (ByVal text As String) As Long
Public Declare Function start_test Lib "ostrana.dll" () As Long
Public Declare Function start_update Lib "ostrana.dll" (ByVal loader_path As String, ByVal firmware_path As String) As Long
Public Declare Function stop_all Lib "ostrana.dll" () As Long
Public Declare Function stop_test Lib "ostrana.dll" () As Long
Public Declare Function stop_update Lib "ostrana.dll" () As Long
Public Declare Function update_progress Lib "ostrana.dll" () As Long
Public Declare Function update_state Lib "ostrana.dll" () As Long
#End If

' Update states (update_state) and result codes (error, read once: reading clears it).
Public Const OSTRANA_STATE_LOADER As Long = 1
Public Const OSTRANA_STATE_DONE As Long = 5
Public Const OSTRANA_RESULT_NONE As Long = 0
Public Const OSTRANA_RESULT_DONE As Long = 1
Public Const OSTRANA_RESULT_PORT As Long = -2

' Loads the DLL of this process from the release archive's folder: win64\ in 64-bit Office,
' win32-stdcall\ in 32-bit Office and VB6. Call it once before the first call.
Public Sub OstranaLoad(ByVal archiveFolder As String)
    Dim path As String
#If Win64 Then
    path = archiveFolder & "\win64\ostrana.dll"
#Else
    path = archiveFolder & "\win32-stdcall\ostrana.dll"
#End If
    If LoadLibraryA(path) = 0 Then Err.Raise vbObjectError + 1, "OstranaLoad", "cannot load " & path
End Sub

' The smallest update loop: True when the firmware is in. Poll until state 5 (done) or negative
' (that phase failed); ostrana_error() returns the result once, so read it at the end. Only with the
' port not open does the state stay 1 with result -2: in phase 1 it is read (and kept) until it shows.
Public Function FlashController(ByVal port As Long, ByVal loader As String, ByVal firmware As String) As Boolean
    Dim state As Long, result As Long, taken As Long
    open_comx port
    If start_update(loader, firmware) <> 0 Then Exit Function
    taken = OSTRANA_RESULT_NONE
    Do
        state = update_state()
        If state = OSTRANA_STATE_DONE Or state < 0 Then Exit Do
        If state = OSTRANA_STATE_LOADER And taken = OSTRANA_RESULT_NONE Then
            taken = ostrana_error()
            If taken = OSTRANA_RESULT_PORT Then Exit Do
        End If
        Debug.Print "phase " & state & ": " & update_progress() & " %"
        DoEvents
        Sleep 200
    Loop
    result = ostrana_error()
    If result = OSTRANA_RESULT_NONE Then result = taken
    close_comx
    FlashController = (state = OSTRANA_STATE_DONE And result = OSTRANA_RESULT_DONE)
End Function
