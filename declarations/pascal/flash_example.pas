{ The smallest update loop: open the port, start the update, poll until it ends, read the result.
    flash_example PORT LOADER.hex FIRMWARE.hex     exit code 0 when the firmware is in }
program flash_example;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

uses
  SysUtils, ostrana;

var
  state, result, taken: LongInt;
  loader, firmware: AnsiString;
begin
  if ParamCount <> 3 then
  begin
    WriteLn('usage: flash_example PORT LOADER.hex FIRMWARE.hex');
    Halt(2);
  end;
  loader := AnsiString(ParamStr(2));
  firmware := AnsiString(ParamStr(3));
  open_comx(StrToInt(ParamStr(1)));
  if start_update(PAnsiChar(loader), PAnsiChar(firmware)) <> 0 then
  begin
    WriteLn('an update or the exercise is already at work');
    Halt(1);
  end;
  { Poll until state 5 (done) or negative (that phase failed). error returns the result once:
    read it at the end. Only with the port not open does the state stay 1 with result -2, so in
    phase 1 it is read (and kept) until it shows. }
  taken := OSTRANA_RESULT_NONE;
  repeat
    state := update_state;
    if (state = OSTRANA_STATE_DONE) or (state < 0) then
      Break;
    if (state = OSTRANA_STATE_LOADER) and (taken = OSTRANA_RESULT_NONE) then
    begin
      taken := error;
      if taken = OSTRANA_RESULT_PORT then
        Break;
    end;
    WriteLn('phase ', state, ': ', update_progress, ' %');
    Sleep(200);
  until False;
  result := error;
  if result = OSTRANA_RESULT_NONE then
    result := taken;
  close_comx;
  WriteLn('state ', update_state, ', result ', result);
  if (state = OSTRANA_STATE_DONE) and (result = OSTRANA_RESULT_DONE) then
    Halt(0);
  Halt(1);
end.
