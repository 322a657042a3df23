"""flash_many(): several controllers at once, one process per port.

The library holds one port and one update per process, so each port gets a process of its own
(this package run as `python -m ostrana flash ...`), which reports its progress and its outcome
as JSON lines. The caller's callback runs in the caller's thread."""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
from typing import Callable, Dict, Iterable, Optional, Union

from .codes import Result, State, as_result, as_state, words
from .library import DEFAULT_ANSWER_TIMEOUT
from .outcome import IDENTITY_FIELDS, FlashOutcome, unerased_from
from .ports import PortLike, com_number, port_identity


class FlashManyError(Exception):
    """At least one port's update did not complete. .outcomes holds every port's FlashOutcome
    (the sound ones too), .failed those that did not complete."""

    def __init__(self, outcomes: Dict[PortLike, FlashOutcome]):
        self.outcomes = outcomes
        self.failed = {p: o for p, o in outcomes.items() if not o.ok}
        lines = ["%s: %s" % (p, o.message or "completed") for p, o in outcomes.items()]
        super().__init__("%d of %d updates did not complete:\n  %s"
                         % (len(self.failed), len(outcomes), "\n  ".join(lines)))


def _port_text(port: PortLike) -> str:
    number, device = com_number(port)
    return str(number) if device is None else device


def flash_many(ports: Iterable[PortLike], loader, firmware,
               callback: Optional[Callable[[PortLike, Union[State, int], int], None]] = None,
               baud: Optional[Union[int, str]] = None, answer_timeout: Optional[float] = DEFAULT_ANSWER_TIMEOUT,
               library: Optional[str] = None, reply_wait: str = "end",
               no_sectors_g_j: bool = False) -> Dict[PortLike, FlashOutcome]:
    """Flashes loader and firmware into the controllers on several ports at once.

    One process per port runs Library.flash() (so each has the library to itself);
    callback(port, state, progress) is called in this thread whenever a port's state or progress
    changed, the last time once with its final state and progress. Returns {port: FlashOutcome}
    when every update completed; raises FlashManyError, which carries every port's outcome, when
    any did not. ValueError for a port that cannot be, an empty one, a list in one text ("1,2"),
    one device under two names (5 and the device COM5 leads to, a link to it, "COM5"), a rate or
    time-out that cannot be, before any process starts. A KeyboardInterrupt (also one from the
    callback) stops every update and is raised again with .outcomes. library: the library's path
    for the processes (else as Library() finds it). reply_wait, no_sectors_g_j: as for
    Library.flash() (each outcome's .erase_ended_at and .unerased_sectors tell an erase that ended
    short of sector J).
    """
    from .library import _answer_timeout_or_environment, check_answer_timeout, check_rate, check_reply_wait
    ports = list(ports)
    if not ports:
        raise ValueError("give at least one port")
    texts = [_port_text(p) for p in ports]
    reached = {}
    for port in ports:
        identity = port_identity(port)
        if identity in reached:
            raise ValueError("the ports %r and %r name the same port (%s)" % (reached[identity], port, identity))
        reached[identity] = port
    if baud is not None:
        check_rate(baud)
    answer_timeout = check_answer_timeout(_answer_timeout_or_environment(answer_timeout))
    check_reply_wait(reply_wait)

    events = queue.Queue()
    procs = []
    env = dict(os.environ)
    # the processes import this very package
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    if library:
        env["OSTRANA_LIBRARY"] = os.fspath(library)
    for port, text in zip(ports, texts):
        args = [sys.executable, "-m", "ostrana", "flash", "--port", text,
                "--answer-timeout", repr(answer_timeout), "--reply-wait", reply_wait]
        if baud is not None:
            args += ["--baud", str(baud)]
        if no_sectors_g_j:
            args.append("--no-sectors-g-j")
        args += ["--", os.fspath(loader), os.fspath(firmware)]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        procs.append((port, proc))
        threading.Thread(target=_relay, args=(port, proc, events), daemon=True).start()

    outcomes: Dict[PortLike, FlashOutcome] = {}
    interrupted = None
    while len(outcomes) < len(procs):
        try:
            port, event = events.get()
            if event.get("event") == "progress":
                if callback is not None and interrupted is None:
                    callback(port, as_state(event["state"]), event["progress"])
            else:
                outcomes[port] = _outcome(port, event)
        except KeyboardInterrupt as e:
            if interrupted is None:
                for _, proc in procs:
                    _interrupt(proc)
            interrupted = e
        except BaseException:
            # the callback failed: no update is left running behind the caller's back
            for _, proc in procs:
                _interrupt(proc)
            for _, proc in procs:
                proc.wait()
            raise
    for _, proc in procs:
        proc.wait()
    ordered = {port: outcomes[port] for port, _ in procs}
    if interrupted is not None:
        interrupted.outcomes = ordered
        raise interrupted
    if not all(o.ok for o in ordered.values()):
        raise FlashManyError(ordered)
    return ordered


def _relay(port, proc, events) -> None:
    """Passes a process's JSON lines on, and its end (also an end without a result line)."""
    ended = None
    for raw in proc.stdout:
        try:
            event = json.loads(raw.decode("utf-8", "replace"))
        except ValueError:
            continue
        if event.get("event") == "result":
            ended = event
        else:
            events.put((port, event))
    errors = proc.stderr.read().decode("utf-8", "replace").strip()
    proc.stdout.close()
    proc.stderr.close()
    code = proc.wait()
    if ended is None:
        ended = {"event": "result", "ok": False, "state": 0, "result": 0,
                 "message": "the flash process ended (exit %d) without a result%s"
                            % (code, ": " + errors if errors else "")}
    events.put((port, ended))


def _outcome(port, event) -> FlashOutcome:
    return FlashOutcome(port, bool(event.get("ok")), event.get("state", 0), event.get("result", 0),
                        event.get("message", ""), event.get("details"), event.get("erase_ended_at"),
                        bool(event.get("no_sectors_g_j")), event)


def _interrupt(proc) -> None:
    if proc.poll() is not None:
        return
    if os.name == "posix":
        proc.send_signal(signal.SIGINT)  # the process stops its update and reports how it ended
    else:
        proc.terminate()


def run_flash_process(port: str, loader: str, firmware: str, baud: Optional[str], answer_timeout: float,
                      reply_wait: str = "end", no_sectors_g_j: bool = False) -> int:
    """The process of one port: flashes and writes JSON lines (progress, then the result)."""
    from .library import BusyError, Library, UpdateError

    def say(event):
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()

    def ended(event, erase_ended_at=None, told=None):
        event.update({"event": "result", "erase_ended_at": erase_ended_at,
                      "unerased_sectors": unerased_from(erase_ended_at), "no_sectors_g_j": no_sectors_g_j})
        event.update({name: getattr(told, name, None) for name in IDENTITY_FIELDS})
        say(event)

    def progress(state, percent):
        say({"event": "progress", "state": int(state), "progress": percent})

    target = int(port) if port.isdigit() else port
    try:
        with Library() as lib:
            done = lib.flash(target, loader, firmware, callback=progress, baud=baud,
                             answer_timeout=answer_timeout, reply_wait=reply_wait, no_sectors_g_j=no_sectors_g_j)
        ended({"ok": True, "state": int(State.DONE), "result": int(Result.DONE), "message": done.message},
              done.erase_ended_at, done)
        return 0
    except UpdateError as e:
        details = {k: _plain(getattr(e, k)) for k in ("device", "port_reason", "file", "file_reason",
                                                       "timed_out", "line_gone")}
        ended({"ok": False, "state": int(e.state), "result": int(e.result), "message": str(e), "details": details},
              e.erase_ended_at, e)
    except KeyboardInterrupt as e:
        state, result = getattr(e, "outcome", (0, 0))
        ended({"ok": False, "state": int(state), "result": int(result),
               "message": "stopped by an interrupt: %s; %s" % (words(as_state(state)), words(as_result(result)))})
    except (BusyError, OSError, ValueError) as e:
        ended({"ok": False, "state": 0, "result": 0, "message": str(e)})
    return 1


def _plain(value):
    return value if value is None or isinstance(value, (bool, int, float, str)) else str(value)
