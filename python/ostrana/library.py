"""The 21 functions of one loaded library, and flash(), the whole update."""

import ctypes
import os
import shutil
import sys
import tempfile
import time

from .codes import Result, State, as_result, as_state, words
from .loading import OstranaError, default_library_name, is_windows, library_path

RATES = (9600, 19200, 38400)
# A sound update has still stretches: the 1 s pauses of phase 1, five identify tries of 590 ms.
MIN_ANSWER_TIMEOUT = 5

_c_int = ctypes.c_int
_c_bytes = ctypes.POINTER(ctypes.c_ubyte)

# name: argument types; every function returns int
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


class UpdateError(Exception):
    """An update that did not complete: .state and .result (with .state_words and .result_words),
    .timed_out when the answer_timeout watchdog stopped it."""

    def __init__(self, state, result, reason=None, timed_out=False):
        self.state = state
        self.result = result
        self.state_words = words(state)
        self.result_words = words(result)
        self.timed_out = timed_out
        text = "%s (state %d); %s (result %d)" % (self.state_words, int(state), self.result_words, int(result))
        super().__init__(reason + ": " + text if reason else text)


def _path_bytes(path):
    return os.fsencode(os.fspath(path))


def check_rate(baud):
    """The rate as the library's text; ValueError for anything but 9600, 19200 and 38400."""
    try:
        rate = int(baud)
    except (TypeError, ValueError):
        rate = None
    if rate not in RATES or isinstance(baud, (bool, float)):
        raise ValueError("baud must be 9600, 19200 or 38400, not %r" % (baud,))
    return str(rate)


class _PortMapping:
    """A device path made reachable as COM 1 through a private $OSTRANA_COM_DIR, for the open."""

    def __init__(self, device):
        self.device = device
        self.dir = None

    def __enter__(self):
        if not os.path.exists(self.device):
            raise UpdateError(State.LOADER, Result.PORT, "there is no device %s" % self.device)
        self.dir = tempfile.mkdtemp(prefix="ostrana-port-")
        os.symlink(os.path.realpath(self.device), os.path.join(self.dir, "COM1"))
        self.saved = os.environ.get("OSTRANA_COM_DIR")
        os.environ["OSTRANA_COM_DIR"] = self.dir  # the library reads it when it opens a port
        return 1

    def __exit__(self, *exc):
        if self.saved is None:
            os.environ.pop("OSTRANA_COM_DIR", None)
        else:
            os.environ["OSTRANA_COM_DIR"] = self.saved
        shutil.rmtree(self.dir, ignore_errors=True)  # the open port does not need its link


def com_number(port):
    """(number, device path or None) for a port given as a number, "COMn", or a device path."""
    if isinstance(port, bool):
        raise TypeError("port must be a COM number or a device path, not %r" % (port,))
    if isinstance(port, int):
        return port, None
    text = os.fspath(port)
    name = text[4:] if text.startswith("\\\\.\\") else text
    if name.upper().startswith("COM") and name[3:].isdigit():
        return int(name[3:]), None
    if is_windows():
        raise ValueError("on Windows a port is a number or COMn, not %r" % text)
    return None, text


class Library:
    """One loaded library: its 21 functions, flash(), and close() (also as `with ... as lib:`)."""

    def __init__(self, path=None):
        chosen = library_path(path)
        names = [chosen] if (path or os.environ.get("OSTRANA_LIBRARY") or is_windows()) \
            else [chosen, "libostrana.so"]
        errors = []
        self._dll = None
        for name in names:
            try:
                self._dll = ctypes.CDLL(name)  # cdecl on both systems
                break
            except OSError as e:
                errors.append("%s: %s" % (name, e))
        if self._dll is None:
            raise OstranaError("cannot load the Ostrana library (%s); give its path to Library(path) "
                               "or set OSTRANA_LIBRARY" % "; ".join(errors))
        self.path = name
        for fname, argtypes in FUNCTIONS.items():
            try:
                fn = getattr(self._dll, fname)
            except AttributeError as e:
                raise OstranaError("%s lacks the function %s" % (name, fname)) from e
            fn.restype = _c_int
            fn.argtypes = argtypes
            setattr(self, "_" + fname, fn)

    # lifetime
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Stops what runs, closes the port and unloads the library; later calls raise OstranaError."""
        if self._dll is None:
            return
        self._stop_update()
        self._stop_test()
        self._close_comx()
        handle = self._dll._handle
        for fname in FUNCTIONS:
            setattr(self, "_" + fname, _closed)
        self._dll = None
        try:
            import _ctypes
            if is_windows():
                _ctypes.FreeLibrary(handle)
            else:
                _ctypes.dlclose(handle)
        except (ImportError, AttributeError, OSError):
            pass  # left loaded: harmless, the port is closed

    @property
    def closed(self):
        return self._dll is None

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

    def set_baudrate(self, baud):
        """Sets 9600, 19200 or 38400; ValueError for any other rate (the library would take 9600)."""
        return self._set_baudrate(check_rate(baud).encode("ascii"))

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
        return as_state(self.update_state())

    def port_is_open(self):
        """True when the library has a port open (a zero-length write sends nothing)."""
        return self.sendarray(b"") >= 0

    def open_port(self, port):
        """Opens a COM number, "COMn" or (Linux) a device path; UpdateError when it does not open."""
        number, device = com_number(port)
        if device is None:
            self.open_comx(number)
        else:
            with _PortMapping(device) as number:
                self.open_comx(number)
        if not self.port_is_open():
            where = "COM%d" % number if device is None else "%s (as COM1)" % device
            hint = "" if is_windows() or device is not None else \
                " (COM%d is %s)" % (number, _linux_com_path(number))
            raise UpdateError(State.LOADER, Result.PORT, "cannot open %s%s" % (where, hint))

    def flash(self, port, loader, firmware, callback=None, baud=None, answer_timeout=60, poll=0.05):
        """Flashes loader and firmware through port, returning when the update completed.

        port: a COM number, "COMn", or on Linux a device path. baud: 9600, 19200 or 38400 (the
        library opens at 38400). callback(state, progress) is called whenever the state or the
        progress changed. answer_timeout: seconds without any change after which the update is
        stopped (the controller is not answering; the library itself would wait for ever for an
        erase or a write-data reply); at least 5, or 0 / None to wait for ever.

        Raises UpdateError (state, result) when the update fails, is stopped or the port does not
        open, ValueError for a rate the library cannot set. A KeyboardInterrupt (also one raised by
        the callback) stops the update, waits for its end and is raised again with .outcome =
        (state, result). The port is closed when flash() returns or raises.
        """
        rate = check_rate(baud) if baud is not None else None
        if answer_timeout and answer_timeout < MIN_ANSWER_TIMEOUT:
            raise ValueError("answer_timeout must be 0 (wait for ever) or at least %d s: a sound update "
                             "is still for up to 3 s (five identify tries)" % MIN_ANSWER_TIMEOUT)
        try:
            self.open_port(port)
            if rate is not None:
                self._set_baudrate(rate.encode("ascii"))
            if self.start_update(loader, firmware) != 0:
                raise UpdateError(self.state(), Result.NONE,
                                  "the library refused to start the update (an update or the exercise is at work)")
            state, result, timed_out, interrupted = self._follow(callback, answer_timeout, poll)
        finally:
            self.close_comx()
        if interrupted is not None:
            interrupted.outcome = (state, result)
            raise interrupted
        if state != State.DONE or result != Result.DONE:
            reason = None
            if timed_out:
                reason = "no answer for %g s in %s" % (answer_timeout, words(State(abs(int(state)))))
            raise UpdateError(state, result, reason, timed_out)

    def _follow(self, callback, answer_timeout, poll):
        """Polls the update to its end: (state, result, timed out, KeyboardInterrupt or None)."""
        interrupted = None
        timed_out = False
        last = None
        last_change = time.monotonic()
        taken = Result.NONE  # a result read while the state still showed phase 1
        while True:
            try:
                state = as_state(self.update_state())
                if state == State.DONE or (isinstance(state, int) and -4 <= state < 0):
                    break
                if state == State.LOADER:  # state 1 stays when the port was not open: result -2 ends it
                    taken = as_result(self.error()) if taken == Result.NONE else taken
                    if taken == Result.PORT:
                        return state, taken, timed_out, interrupted
                now = (state, self.update_progress())
                if now != last:
                    last, last_change = now, time.monotonic()
                    if callback is not None:
                        callback(*now)
                elif (answer_timeout and not timed_out and interrupted is None
                      and time.monotonic() - last_change >= answer_timeout):
                    timed_out = True
                    self.stop_update()
                time.sleep(poll)
            except KeyboardInterrupt as e:
                if interrupted is None:
                    self.stop_update()
                interrupted = e
        result = as_result(self.error())
        return state, result if result != Result.NONE else taken, timed_out, interrupted


def _closed(*args):
    raise OstranaError("the library is closed")


def _linux_com_path(number):
    folder = os.environ.get("OSTRANA_COM_DIR")
    return os.path.join(folder, "COM%d" % number) if folder else "/dev/ttyS%d" % (number - 1)
