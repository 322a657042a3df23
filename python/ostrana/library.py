"""The 21 functions of one loaded library, and flash(), the whole update."""

import ctypes
import os
import threading
import time
from typing import Callable, NamedTuple, Optional, Union

from .codes import PHASE_COUNT, Result, State, as_result, as_state, words
from .images import check_images, find_cli, plan_for
from .loading import OstranaError, is_windows, library_names
from .outcome import (IDENTITY_FIELDS, FlashOutcome, completed, erase_end, erase_end_words, image_identity,
                      unerased_from)
from .ports import PortLike, PortMapping, com_number, device_of, line_gone, port_problem
from .watchdog import StallWatch

PathLike = Union[str, bytes, "os.PathLike[str]"]

RATES = (9600, 19200, 38400)
# The least answer time-out: a sound update has still stretches (the 1 s pauses of phase 1,
# five identify tries of 590 ms). The command-line host takes the same least value.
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
    """An update that did not complete.

    .state and .result (with .state_words and .result_words); .timed_out when the answer_timeout
    watchdog stopped it. When an image was refused: .file and .file_reason. When the port did not
    open: .port, .device and .port_reason. When the line went away during the update (the device
    gone, hung up or failing): .line_gone with how, and the message says so. When a sector from G
    to J refused its erase (result ERASE_ENDED): .erase_ended_at names it and .unerased_sectors
    lists it and those after it ([] otherwise); with no_sectors_g_j they tell where the erase seems
    to have ended, from the steps polled, and the message says so. Once the images passed their check:
    .loader_bytes, .loader_sha256, .firmware_bytes and .firmware_sha256 say which they are (else
    None)."""

    def __init__(self, state, result, reason: Optional[str] = None, timed_out: bool = False, **details):
        self.state = state
        self.result = result
        self.state_words = words(state)
        self.result_words = words(result)
        self.timed_out = timed_out
        self.file = details.get("file")
        self.file_reason = details.get("file_reason")
        self.port = details.get("port")
        self.device = details.get("device")
        self.port_reason = details.get("port_reason")
        self.line_gone = details.get("line_gone")
        self.erase_ended_at = details.get("erase_ended_at")
        self.unerased_sectors = unerased_from(self.erase_ended_at)
        for name in IDENTITY_FIELDS:
            setattr(self, name, (details.get("images") or {}).get(name))
        text = "%s (state %d); %s (result %d)" % (self.state_words, int(state), self.result_words, int(result))
        super().__init__(reason + ": " + text if reason else text)


class BusyError(OstranaError):
    """The library is at work for another Library() (or another flash()) in this process: it holds
    one port and one update per process."""


def _path_bytes(path, platform=None):
    """The path as the library opens it. On Windows: the ANSI code page's bytes ("mbcs"), as
    CreateFileA reads them; a name that page cannot write goes as UTF-8, which the library tries
    when the ANSI open fails."""
    path = os.fspath(path)
    if isinstance(path, bytes) or not is_windows(platform):
        return os.fsencode(path)
    try:
        return path.encode("mbcs")
    except (UnicodeEncodeError, LookupError):  # LookupError: no "mbcs" codec off Windows
        return path.encode("utf-8")


def check_rate(baud) -> str:
    """The rate as the library's text; ValueError for anything but 9600, 19200 and 38400."""
    try:
        rate = int(baud)
    except (TypeError, ValueError):
        rate = None
    if rate not in RATES or isinstance(baud, (bool, float)):
        raise ValueError("baud must be 9600, 19200 or 38400, not %r" % (baud,))
    return str(rate)


def check_answer_timeout(answer_timeout) -> float:
    """The watchdog's answer time-out in seconds: 0 or None waits for ever; else at least
    MIN_ANSWER_TIMEOUT (ValueError otherwise, also for what is no number)."""
    if answer_timeout is None:
        return 0.0
    if isinstance(answer_timeout, bool) or not isinstance(answer_timeout, (int, float)):
        raise ValueError("answer_timeout must be a number of seconds, not %r" % (answer_timeout,))
    if answer_timeout != 0 and not answer_timeout >= MIN_ANSWER_TIMEOUT:
        raise ValueError("answer_timeout must be 0 (wait for ever) or at least %d s: a sound update "
                         "is still for up to 3 s (five identify tries)" % MIN_ANSWER_TIMEOUT)
    return float(answer_timeout)


class _DefaultSeconds(float):
    """The default answer time-out, told apart from the same number given."""


DEFAULT_ANSWER_TIMEOUT = _DefaultSeconds(60)

# The one Library() at work in this process (its port open, or its update or exercise running).
_work_lock = threading.Lock()
_worker = None
_worker_task = ""


def _busy_message(task: str) -> str:
    return ("the library is at work for another Library() in this process (%s): it holds one port and "
            "one update per process. Wait until that ends (or close its port), or flash several "
            "controllers at once with ostrana.flash_many(), which runs one process per port" % task)


def check_reply_wait(wait) -> str:
    """"end" or "full"; ValueError for anything else."""
    if wait not in ("end", "full"):
        raise ValueError("reply_wait is \"end\" or \"full\", not %r" % (wait,))
    return wait


class _UpdateSettings:
    """The library's settings for the start of one update (it reads them in start_update), the one
    place the binding sets them: OSTRANA_REPLY_WAIT, and OSTRANA_ERASE_EARLY_END: a refused erase
    of sector G to J fails the update, unless the part has no such sectors."""

    def __init__(self, wait, no_sectors_g_j: bool):
        self.values = {"OSTRANA_REPLY_WAIT": check_reply_wait(wait),
                       "OSTRANA_ERASE_EARLY_END": "pass" if no_sectors_g_j else "fail"}

    def __enter__(self):
        self.saved = {name: os.environ.get(name) for name in self.values}
        os.environ.update(self.values)

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class _Followed(NamedTuple):
    """How _follow() saw the update end."""
    state: object
    result: object
    timed_out: bool
    interrupted: Optional[BaseException]
    progress: int  # where the update ended
    erase_step_seen: int  # the highest phase-3 step polled before phase 4 began; -1: none


class Library:
    """One loaded library: its 21 functions, flash(), and close() (also as `with ... as lib:`).

    The library holds one port and one update per process: while one Library() is at work (a port
    open, an update or the exercise running), the port and update calls of any other Library() in
    the process raise BusyError at once. To flash several controllers at once use flash_many()."""

    def __init__(self, path: Optional[str] = None):
        names = library_names(path)
        errors = []
        self._dll = None
        self._flashing = False
        self._flash_thread = None
        self._exercising = False  # start_test() started the exercise, and no stop or close came since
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

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Unloads the library; later calls raise OstranaError. When this Library() is the one at
        work, what runs is stopped and the port closed first; another one's work goes on."""
        if self._dll is None:
            return
        if self._is_worker():
            self._stop_update()
            self._stop_test()
            self._close_comx()
            self._release()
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
    def closed(self) -> bool:
        """True once close() was called."""
        return self._dll is None

    def _is_worker(self) -> bool:
        with _work_lock:
            return _worker is self

    def _claim(self, task: str) -> None:
        """Makes this Library() the one at work; BusyError when another one is. The claim lives as
        long as what it claims: _settle() gives it up when the call leaves no port open."""
        global _worker, _worker_task
        if self._dll is None:
            _closed()  # a closed Library() claims nothing
        with _work_lock:
            self._refuse_others(False)
            _worker, _worker_task = self, task

    def _settle(self) -> None:
        """Gives the claim up unless this Library() has a port open, a flash() under way or the
        exercise started: with no port an update ends at once."""
        if self._flashing or self._exercising:
            return
        if self._dll is None or self._sendarray(_empty_buffer(), 0) < 0:
            self._release()

    def _check_free(self, stops_a_flash: bool = False) -> None:
        with _work_lock:
            self._refuse_others(stops_a_flash)

    def _refuse_others(self, stops_a_flash: bool) -> None:
        """BusyError for a call that would disturb another Library()'s work, or this one's flash
        from another thread (only a stop may come from there). Called under _work_lock."""
        if _worker is not None and _worker is not self:
            raise BusyError(_busy_message(_worker_task))
        if self._flashing and self._flash_thread != threading.get_ident() and not stops_a_flash:
            raise BusyError("this Library() is flashing in another thread: the library holds one port and "
                            "one update per process. Wait for that flash (stop_update() stops it), or flash "
                            "several controllers at once with ostrana.flash_many()")

    def _stopped(self) -> None:
        """After a stop of this Library()'s work: what it claimed may have ended."""
        if self._is_worker():
            self._exercising = False
            self._settle()

    def _release(self) -> None:
        global _worker, _worker_task
        with _work_lock:
            if _worker is self:
                _worker, _worker_task = None, ""

    def close_comx(self) -> int:
        """Closes the port (and so ends what runs on it)."""
        self._check_free()
        got = self._close_comx()
        self._exercising = False
        self._settle()
        return got

    def error(self) -> int:
        """The result of the last update; reading it clears it."""
        self._check_free()
        return self._error()

    def flush(self) -> int:
        """Discards what the port holds in both directions."""
        self._check_free()
        return self._flush()

    def init_dll(self) -> int:
        """The library's start-up call."""
        self._check_free()
        got = self._init_dll()
        self._settle()
        return got

    def open_comx(self, n: int) -> int:
        """Opens COM n at 38400 baud (the port stays this Library()'s until close_comx())."""
        self._claim("COM%s is open" % n)
        try:
            return self._open_comx(n)
        finally:
            self._settle()

    def portscan(self, n: int) -> int:
        """n when COM n can be opened, else -1."""
        self._check_free()
        return self._portscan(n)

    def readbyte(self) -> int:
        """A byte from the port (0 to 255), or -1 when none came within the read time-out."""
        self._check_free()
        return self._readbyte()

    def sendbyte(self, b: int) -> int:
        """Sends one byte."""
        self._check_free()
        return self._sendbyte(b)

    def set_adr(self, a: int) -> int:
        """Sets the controller address of the exercise."""
        self._check_free()
        return self._set_adr(a)

    def start_test(self) -> int:
        """Starts the exercise on the open port; 0 when it started."""
        self._claim("the exercise")
        got = -1
        try:
            got = self._start_test()
            return got
        finally:
            self._exercising = self._exercising or got == 0
            self._settle()

    def stop_all(self) -> int:
        """Sends the stop-all byte 0x21 to the controllers on the line."""
        self._check_free(stops_a_flash=True)
        return self._stop_all()

    def stop_test(self) -> int:
        """Stops the exercise."""
        self._check_free(stops_a_flash=True)
        got = self._stop_test()
        self._stopped()
        return got

    def stop_update(self) -> int:
        """Asks the update to stop; it ends at its next check."""
        self._check_free(stops_a_flash=True)
        got = self._stop_update()
        self._stopped()
        return got

    def update_progress(self) -> int:
        """The progress of the update's phase, 0 to 100."""
        return self._update_progress()

    def update_state(self) -> int:
        """The update's state as the library gives it (see state())."""
        return self._update_state()

    def sendstring(self, text: Union[str, bytes]) -> int:
        """Sends a text (str as Latin-1) without a terminator."""
        self._check_free()
        if isinstance(text, str):
            text = text.encode("latin-1")
        return self._sendstring(text)

    def set_baudrate(self, baud: Union[int, str]) -> int:
        """Sets 9600, 19200 or 38400; ValueError for any other rate (the library would take 9600)."""
        rate = check_rate(baud).encode("ascii")
        self._check_free()
        return self._set_baudrate(rate)

    def start_update(self, loader_path: PathLike, firmware_path: PathLike) -> int:
        """Starts an update on the open port; 0 when it started. flash() does all of it."""
        self._claim("an update")
        try:
            return self._start_update(_path_bytes(loader_path), _path_bytes(firmware_path))
        finally:
            self._settle()

    def sendarray(self, data: bytes) -> int:
        """Sends the bytes; the number sent."""
        self._check_free()
        data = bytes(data)
        buf = (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")
        return self._sendarray(buf, len(data))

    def readarray(self, n: int) -> bytes:
        """Up to n bytes as bytes; b"" when none came (the library returned -1)."""
        self._check_free()
        buf = (ctypes.c_ubyte * max(n, 1))()
        got = self._readarray(buf, n)
        return bytes(buf[:got]) if got > 0 else b""

    def readstring(self, n: int) -> bytes:
        """Up to n bytes, read as the library reads a reply; b"" when none came."""
        self._check_free()
        buf = (ctypes.c_ubyte * max(n, 1))()
        got = self._readstring(buf, n)
        return bytes(buf[:got]) if got > 0 else b""

    def state(self) -> Union[State, int]:
        """The update's state as a State (an int when the library gave an unknown one)."""
        return as_state(self.update_state())

    def port_is_open(self) -> bool:
        """True when the library has a port open (a zero-length write sends nothing)."""
        self._check_free()
        return self._sendarray(_empty_buffer(), 0) >= 0

    def open_port(self, port: PortLike) -> None:
        """Opens a COM number, "COMn" or (Linux) a device path; UpdateError (with .port, .device
        and .port_reason) when it does not open, ValueError for what is no port."""
        number, device = com_number(port)
        self._claim("%s is open" % (device or "COM%d" % number))
        if device is None:
            self._open_comx(number)
        elif os.path.lexists(device):
            with PortMapping(device) as number:
                self._open_comx(number)
        if not self.port_is_open():
            self._settle()
            target = device_of(number, device)
            problem = port_problem(target)
            where = "COM%d" % number if device is None else device
            raise UpdateError(State.LOADER, Result.PORT, "cannot open %s: %s" % (where, problem),
                              port=port, device=target, port_reason=problem)

    def flash(self, port: PortLike, loader: PathLike, firmware: PathLike,
              callback: Optional[Callable[[Union[State, int], int], None]] = None,
              baud: Optional[Union[int, str]] = None, answer_timeout: Optional[float] = DEFAULT_ANSWER_TIMEOUT,
              poll: float = 0.05, reply_wait: str = "end", no_sectors_g_j: bool = False) -> FlashOutcome:
        """Flashes loader and firmware through port, returning when the update completed.

        port: a COM number 1 to 9, "COMn", or on Linux a device path. baud: 9600, 19200 or
        38400 (the library opens at 38400). callback(state, progress) is called whenever the
        state or the progress changed, the last time once with the final state and progress.
        answer_timeout: the seconds the controller may stay silent (the library itself would wait
        for ever for an erase or a write-data reply); each step of the update is allowed the time
        its own exchanges can take plus this, so a sound update of any size is never stopped. At
        least 5, or 0 / None to wait for ever. $OSTRANA_ANSWER_TIMEOUT is taken when answer_timeout
        is not given. reply_wait: "end" takes a loader's reply once it is as long as this loader's
        first reply of its kind, and fails the update on bytes outside the replies or a reply unlike
        the first (Result.STRAY, Result.ODD_REPLY); "full" reads each to its count or its read
        time-out (the library's own default). no_sectors_g_j: the part has no flash sectors G to
        J, so a refused erase of one of them ends the erase and the update goes on; without it
        such a refusal fails the update in phase 3 (Result.ERASE_ENDED, naming the sector).

        Returns a FlashOutcome (ok, State.DONE, Result.DONE); with no_sectors_g_j its
        .erase_ended_at tells where the erase seems to have ended short of J, from the steps
        polled, and its .message says so. Raises ValueError for a port, rate or time-out that
        cannot be, before anything is called; BusyError when another Library() or flash() of this
        process is at work; UpdateError (state, result, and what failed: .file/.file_reason,
        .port/.device/.port_reason, .timed_out, .line_gone, .erase_ended_at/.unerased_sectors)
        when the update fails, is stopped or the port does not open. A KeyboardInterrupt (also one
        raised by the callback) stops the update, waits for its end and is raised again with
        .outcome = (state, result). The port is closed when flash() returns or raises.
        """
        com_number(port)
        rate = check_rate(baud) if baud is not None else None
        answer_timeout = check_answer_timeout(_answer_timeout_or_environment(answer_timeout))
        settings = _UpdateSettings(reply_wait, bool(no_sectors_g_j))
        with _work_lock:
            if self._flashing:
                raise BusyError("this Library() is flashing already (in another thread): the library holds "
                                "one port and one update per process. Wait for that flash, or flash several "
                                "controllers at once with ostrana.flash_many()")
            self._refuse_others(False)
        cli = find_cli(self.path)
        loader_check, firmware_check = check_images(os.fspath(loader), os.fspath(firmware), cli)
        for check in (loader_check, firmware_check):
            if not check.ok:
                raise UpdateError(State.LOADER_FAILED, Result.FILE,
                                  "the %s image %s is refused: %s" % (check.role, check.path, check.reason),
                                  file=check.path, file_reason=check.reason)
        plan = plan_for(loader_check, firmware_check)
        images = image_identity(loader, firmware)
        with _work_lock:
            if self._flashing:
                raise BusyError("this Library() is flashing already (in another thread): the library holds "
                                "one port and one update per process")
            self._refuse_others(False)
            self._flashing, self._flash_thread = True, threading.get_ident()
        try:
            try:
                try:
                    self.open_port(port)
                except UpdateError as e:
                    for name in IDENTITY_FIELDS:
                        setattr(e, name, images[name])
                    raise
                number, device = com_number(port)
                target = device_of(number, device)
                if rate is not None:
                    self._set_baudrate(rate.encode("ascii"))
                with settings:
                    started = self.start_update(loader, firmware)
                if started != 0:
                    raise UpdateError(self.state(), Result.NONE,
                                      "the library refused to start the update (an update or the exercise is at work)",
                                      images=images)
                ended = self._follow(callback, answer_timeout, poll, plan, target)
            finally:
                self._close_comx()
        finally:
            self._flashing = False
            self._release()
        state, result = ended.state, ended.result
        if ended.interrupted is not None:
            ended.interrupted.outcome = (state, result)
            raise ended.interrupted
        if state == State.DONE and result == Result.DONE:
            return completed(port, ended.erase_step_seen, bool(no_sectors_g_j), images)
        phase = abs(int(state))
        gone = line_gone(target)
        sector, certain = erase_end(state, result, ended.progress, ended.erase_step_seen, bool(no_sectors_g_j))
        reason = None
        if gone is not None:
            reason = ("the line went away during phase %d (%s: adapter unplugged or the controller lost "
                      "power?)" % (phase, gone))
        elif ended.timed_out:
            reason = "no answer for %g s in %s" % (answer_timeout, words(State(phase)))
        elif result == Result.FILE and cli is None:
            reason = ("an image was refused: it is not a whole image (the ostrana program tells why: "
                      "put it on PATH or set OSTRANA_CLI)")
        elif result == Result.FILE:
            reason = "an image was refused (it changed since it was checked?)"
        elif sector is not None and certain:
            reason = erase_end_words(sector, True)
        elif sector is not None:  # a later failure (a block written onto a sector left unerased?)
            reason = erase_end_words(sector, False)
        raise UpdateError(state, result, reason, ended.timed_out, line_gone=gone, port=port, device=target,
                          erase_ended_at=sector, images=images)

    def _follow(self, callback, answer_timeout, poll, plan=None, device=None) -> _Followed:
        """Polls the update to its end. The callback is called on every change of state or
        progress, and once with the final state and progress. While the update stands still the
        device is looked at once a second: when its node is gone (an adapter unplugged) the update
        is stopped at once."""
        interrupted = None
        timed_out = False
        last = None
        watch = StallWatch(answer_timeout, plan)
        last_change = last_look = time.monotonic()
        look_at_device = device is not None and not is_windows()
        taken = Result.NONE  # a result read while the state still showed phase 1
        erase_step = -1  # the highest phase-3 step polled: the steps only rise, phase 4's reset does not count
        # the highest that stood through two polls (an erase takes its time); a later step seen once
        # may be a refusal, which comes at once
        erase_step_stood = -1
        last_erase_percent = -1
        erase_step_seen = -1
        final_told = False
        while True:
            try:
                state = as_state(self.update_state())
                final = state == State.DONE or (isinstance(state, int) and -PHASE_COUNT <= state < 0)
                if state == State.LOADER:  # state 1 stays when the port was not open: result -2 ends it
                    taken = as_result(self._error()) if taken == Result.NONE else taken
                    final = taken == Result.PORT
                now = (state, self.update_progress())
                if state == State.ERASE:
                    erase_step = max(erase_step, now[1])
                    if now[1] == last_erase_percent:
                        erase_step_stood = max(erase_step_stood, now[1])
                    last_erase_percent = now[1]
                elif state in (State.PROGRAM, State.DONE, State.PROGRAM_FAILED) and erase_step_seen < 0:
                    erase_step_seen = erase_step_stood if erase_step_stood >= 0 else erase_step
                if now != last and not final_told:
                    last, last_change = now, time.monotonic()
                    final_told = final  # once, even when the callback raises
                    if callback is not None:
                        callback(*now)
                if final:
                    break
                moment = time.monotonic()
                if look_at_device and not timed_out and moment - last_change >= 1 and moment - last_look >= 1:
                    last_look = moment
                    if not os.path.exists(device):
                        timed_out = True
                        self._stop_update()
                if (not timed_out and interrupted is None
                        and watch.observe(int(now[0]), now[1], time.monotonic())):
                    timed_out = True
                    self._stop_update()
                time.sleep(poll)
            except KeyboardInterrupt as e:
                if interrupted is None:
                    self._stop_update()
                interrupted = e
        result = as_result(self._error())
        return _Followed(state, result if result != Result.NONE else taken, timed_out, interrupted, now[1],
                         erase_step_seen)


def _answer_timeout_or_environment(answer_timeout):
    """The answer time-out given, or $OSTRANA_ANSWER_TIMEOUT when the default stands."""
    text = os.environ.get("OSTRANA_ANSWER_TIMEOUT")
    if answer_timeout is not DEFAULT_ANSWER_TIMEOUT or not text:
        return answer_timeout
    try:
        return float(text)
    except ValueError:
        raise ValueError("OSTRANA_ANSWER_TIMEOUT must be a number of seconds, not %r" % text) from None


def _closed(*args):
    raise OstranaError("the library is closed")


def _empty_buffer():
    return (ctypes.c_ubyte * 1)()
