{ Ostrana for Delphi and Free Pascal: the 21 functions of ostrana.h.

  The library: ostrana.dll on Windows (the DLL of the program's width: win32\ or win64\ of
  the release archive), libostrana.so elsewhere. The calling convention is cdecl, right for
  win32\, win64\ and Linux; Delphi's default (register) is not. For win32-stdcall\ostrana.dll
  compile with OSTRANA_STDCALL defined (-dOSTRANA_STDCALL, or {$DEFINE OSTRANA_STDCALL} here).

  Integers are 32-bit (LongInt); texts are 8-bit, zero-terminated (PAnsiChar: pass
  PAnsiChar(AnsiString(Path))); buffers are untyped var parameters (pass the first byte of an
  array of Byte). }
unit ostrana;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  OstranaLibrary = 'ostrana.dll';
{$ELSE}
  OstranaLibrary = 'ostrana';
{$ENDIF}

  { Update states, as update_state reports them. }
  OSTRANA_STATE_IDLE = 0;
  OSTRANA_STATE_LOADER = 1;
  OSTRANA_STATE_IDENTIFY = 2;
  OSTRANA_STATE_ERASE = 3;
  OSTRANA_STATE_PROGRAM = 4;
  OSTRANA_STATE_DONE = 5;
  OSTRANA_STATE_LOADER_FAILED = -1;
  OSTRANA_STATE_IDENTIFY_FAILED = -2;
  OSTRANA_STATE_ERASE_FAILED = -3;
  OSTRANA_STATE_PROGRAM_FAILED = -4;

  { Result codes, as error reports them (once: reading clears it). }
  OSTRANA_RESULT_DONE = 1;
  OSTRANA_RESULT_NONE = 0;
  OSTRANA_RESULT_FILE = -1;
  OSTRANA_RESULT_PORT = -2;
  OSTRANA_RESULT_NO_A_ECHO = -4;
  OSTRANA_RESULT_BAD_ECHO = -5;
  OSTRANA_RESULT_BLOCK = -6;
  OSTRANA_RESULT_STOPPED = -7;
  OSTRANA_RESULT_ERASE_ENDED = -8;
  OSTRANA_RESULT_STRAY = -9;
  OSTRANA_RESULT_ODD_REPLY = -10;


{$IFDEF OSTRANA_STDCALL}
function close_comx: LongInt; stdcall; external OstranaLibrary;
function error: LongInt; stdcall; external OstranaLibrary;
function flush: LongInt; stdcall; external OstranaLibrary;
function init_dll: LongInt; stdcall; external OstranaLibrary;
function open_comx(n: LongInt): LongInt; stdcall; external OstranaLibrary;
function portscan(n: LongInt): LongInt; stdcall; external OstranaLibrary;
function readarray(var buf; n: LongInt): LongInt; stdcall; external OstranaLibrary;
function readbyte: LongInt; stdcall; external OstranaLibrary;
function readstring(var buf; n: LongInt): LongInt; stdcall; external OstranaLibrary;
function sendarray(const buf; n: LongInt): LongInt; stdcall; external OstranaLibrary;
function sendbyte(b: LongInt): LongInt; stdcall; external OstranaLibrary;
function sendstring(text: PAnsiChar): LongInt; stdcall; external OstranaLibrary;
function set_adr(a: LongInt): LongInt; stdcall; external OstranaLibrary;
function set_baudrate(text: PAnsiChar): LongInt; stdcall; external OstranaLibrary;
function start_test: LongInt; stdcall; external OstranaLibrary;
function start_update(loader_path, firmware_path: PAnsiChar): LongInt; stdcall; external OstranaLibrary;
function stop_all: LongInt; stdcall; external OstranaLibrary;
function stop_test: LongInt; stdcall; external OstranaLibrary;
function stop_update: LongInt; stdcall; external OstranaLibrary;
function update_progress: LongInt; stdcall; external OstranaLibrary;
function update_state: LongInt; stdcall; external OstranaLibrary;
{$ELSE}
function close_comx: LongInt; cdecl; external OstranaLibrary;
function error: LongInt; cdecl; external OstranaLibrary;
function flush: LongInt; cdecl; external OstranaLibrary;
function init_dll: LongInt; cdecl; external OstranaLibrary;
function open_comx(n: LongInt): LongInt; cdecl; external OstranaLibrary;
function portscan(n: LongInt): LongInt; cdecl; external OstranaLibrary;
function readarray(var buf; n: LongInt): LongInt; cdecl; external OstranaLibrary;
function readbyte: LongInt; cdecl; external OstranaLibrary;
function readstring(var buf; n: LongInt): LongInt; cdecl; external OstranaLibrary;
function sendarray(const buf; n: LongInt): LongInt; cdecl; external OstranaLibrary;
function sendbyte(b: LongInt): LongInt; cdecl; external OstranaLibrary;
function sendstring(text: PAnsiChar): LongInt; cdecl; external OstranaLibrary;
function set_adr(a: LongInt): LongInt; cdecl; external OstranaLibrary;
function set_baudrate(text: PAnsiChar): LongInt; cdecl; external OstranaLibrary;
function start_test: LongInt; cdecl; external OstranaLibrary;
function start_update(loader_path, firmware_path: PAnsiChar): LongInt; cdecl; external OstranaLibrary;
function stop_all: LongInt; cdecl; external OstranaLibrary;
function stop_test: LongInt; cdecl; external OstranaLibrary;
function stop_update: LongInt; cdecl; external OstranaLibrary;
function update_progress: LongInt; cdecl; external OstranaLibrary;
function update_state: LongInt; cdecl; external OstranaLibrary;
{$ENDIF}

implementation

end.
