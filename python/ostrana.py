"""Python binding of the Ostrana library (ctypes; nothing to compile).

    import ostrana
    lib = ostrana.Library()                 # path argument, else $OSTRANA_LIBRARY, else the default name
    lib.open_comx(1)
    state, result = lib.flash(1, "loader.hex", "firmware.hex",
                              callback=lambda s, p: print(s.describe(), p))
    print(ostrana.Result(result).describe())

On Linux, COM n is $OSTRANA_COM_DIR/COM<n> when that is set (read by the library when it
opens a port), else /dev/ttyS<n-1>.
"""

import ctypes
import enum
import os
import sys
import time

__all__ = ["State", "Result", "Library", "OstranaError", "default_library_name", "FUNCTIONS"]


class State(enum.IntEnum):
    IDLE = 0
    LOADER = 1
    IDENTIFY = 2
    ERASE = 3
    PROGRAM = 4
    DONE = 5
    LOADER_FAILED = -1
    IDENTIFY_FAILED = -2
    ERASE_FAILED = -3
    PROGRAM_FAILED = -4

    def describe(self):
        return _STATE_WORDS[self]

    @property
    def is_final(self):
        return self == State.DONE or self < 0

    @property
    def phase(self):
        """1..4 for the states of a phase (running or failed), else 0."""
        return abs(int(self)) if 1 <= abs(int(self)) <= 4 else 0


_STATE_WORDS = {
    State.IDLE: "idle: no update has run",
    State.LOADER: "phase 1: sending the loader to the ROM boot loader",
    State.IDENTIFY: "phase 2: identifying the loader",
    State.ERASE: "phase 3: erasing the flash sectors",
    State.PROGRAM: "phase 4: programming the firmware",
    State.DONE: "the update is complete",
    State.LOADER_FAILED: "phase 1 failed: the loader did not get through",
    State.IDENTIFY_FAILED: "phase 2 failed: the loader was not identified",
    State.ERASE_FAILED: "phase 3 failed: the flash was not erased",
    State.PROGRAM_FAILED: "phase 4 failed: the firmware was not programmed",
}


class Result(enum.IntEnum):
    DONE = 1
    NONE = 0
    FILE = -1
    PORT = -2
    NO_A_ECHO = -4
    BAD_ECHO = -5
    BLOCK = -6
    STOPPED = -7

    def describe(self):
        return _RESULT_WORDS[self]


_RESULT_WORDS = {
    Result.DONE: "the update completed",
    Result.NONE: "no result",
    Result.FILE: "an image was refused before anything was sent: it cannot be opened or is not a whole image",
    Result.PORT: "the port is not open",
    Result.NO_A_ECHO: 'the ROM boot loader did not echo the opening "A"',
    Result.BAD_ECHO: "a loader byte came back wrong",
    Result.BLOCK: 'a data block was refused, or "WD" was not answered "OK"',
    Result.STOPPED: "stopped by the host",
}

_c_int = ctypes.c_int
_c_bytes = ctypes.POINTER(ctypes.c_ubyte)

# name: (restype, argtypes); all return int
FUNCTIONS = {
    "close_comx": [],
    "error": [],
    "flush": [],
    "init_dll": [],
    "open_comx": [_c_int],
    "portscan": [_c_int],
    "readarray": [_c_bytes, _c_int],
    "readbyte": [],
    "readstring": [_c_bytes, _c_int],
    "sendarray": [_c_bytes, _c_int],
    "sendbyte": [_c_int],
    "sendstring": [ctypes.c_char_p],
    "set_adr": [_c_int],
    "set_baudrate": [ctypes.c_char_p],
    "start_test": [],
    "start_update": [ctypes.c_char_p, ctypes.c_char_p],
    "stop_all": [],
    "stop_test": [],
    "stop_update": [],
    "update_progress": [],
    "update_state": [],
}


class OstranaError(OSError):
    """The library cannot be loaded or lacks a function."""


def default_library_name():
    return "ostrana.dll" if sys.platform.startswith(("win", "cygwin")) else "libostrana.so"


def _path_bytes(path):
    return os.fsencode(os.fspath(path))


class Library:
    """The 21 functions of one loaded library, plus flash() and a few byte-friendly helpers."""

    def __init__(self, path=None):
        path = path or os.environ.get("OSTRANA_LIBRARY") or default_library_name()
        loader = ctypes.CDLL  # cdecl on both systems
        try:
            self._dll = loader(path)
        except OSError as e:
            raise OstranaError("cannot load the Ostrana library %s: %s" % (path, e)) from e
        self.path = path
        for name, argtypes in FUNCTIONS.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError as e:
                raise OstranaError("%s lacks the function %s" % (path, name)) from e
            fn.restype = _c_int
            fn.argtypes = argtypes
            setattr(self, "_" + name, fn)

    # the plain functions
    def close_comx(self): return self._close_comx()
    def error(self): return self._error()
    def flush(self): return self._flush()
    def init_dll(self): return self._init_dll()
    def open_comx(self, n): return self._open_comx(n)
    def portscan(self, n): return self._portscan(n)
    def readbyte(self): return self._readbyte()
    def sendbyte(self, b): return self._sendbyte(b)
    def set_adr(self, a): return self._set_adr(a)
    def start_test(self): return self._start_test()
    def stop_all(self): return self._stop_all()
    def stop_test(self): return self._stop_test()
    def stop_update(self): return self._stop_update()
    def update_progress(self): return self._update_progress()
    def update_state(self): return self._update_state()

    def sendstring(self, text):
        if isinstance(text, str):
            text = text.encode("latin-1")
        return self._sendstring(text)

    def set_baudrate(self, text):
        return self._set_baudrate(str(text).encode("ascii"))

    def start_update(self, loader_path, firmware_path):
        return self._start_update(_path_bytes(loader_path), _path_bytes(firmware_path))

    def sendarray(self, data):
        data = bytes(data)
        buf = (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")
        return self._sendarray(buf, len(data))

    def readarray(self, n):
        """Up to n bytes as bytes; b"" when none came (the library returned -1)."""
        buf = (ctypes.c_ubyte * max(n, 1))()
        got = self._readarray(buf, n)
        return bytes(buf[:got]) if got > 0 else b""

    def readstring(self, n):
        buf = (ctypes.c_ubyte * max(n, 1))()
        got = self._readstring(buf, n)
        return bytes(buf[:got]) if got > 0 else b""

    # helpers
    def state(self):
        value = self.update_state()
        try:
            return State(value)
        except ValueError:
            return value

    def port_is_open(self):
        """True when the library has a port open (a zero-length write sends nothing)."""
        return self.sendarray(b"") >= 0

    def flash(self, port, loader, firmware, callback=None, poll=0.05, baud=None):
        """Opens COM port, runs an update and polls it to its end; (state, result).

        callback(state, progress) is called at every poll while the update runs. A
        KeyboardInterrupt (also one raised by the callback) stops the update, waits for its
        final state and is raised again with .outcome = (state, result). When the port does
        not open, nothing is started and the result is Result.PORT.
        """
        self.open_comx(port)
        if not self.port_is_open():
            return self.state(), Result.PORT
        if baud is not None:
            self.set_baudrate(baud)
        if self.start_update(loader, firmware) != 0:
            raise RuntimeError("the library refused to start the update (an update or the exercise is at work)")
        interrupted = None
        while True:
            try:
                raw = self.update_state()
                state = State(raw) if raw in State._value2member_map_ else raw
                if raw == State.DONE or -4 <= raw < 0:
                    break
                if callback is not None:
                    callback(state, self.update_progress())
                time.sleep(poll)
            except KeyboardInterrupt as e:
                if interrupted is None:
                    self.stop_update()
                interrupted = e
        result = self.error()
        try:
            result = Result(result)
        except ValueError:
            pass
        if interrupted is not None:
            interrupted.outcome = (state, result)
            raise interrupted
        return state, result
