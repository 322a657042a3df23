"""The flashing behind the station's tiles: one `ostrana flash --json` process per port, its JSON
lines turned into the tile's state, the record written when an update starts and when it ends, and
the port list polled (`ostrana ports --json`) for the tiles and for the automatic mode."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import sys
import time

from ..ports import MAX_COM

# The tile's phase names, by the library's state number (negative: that phase failed).
PHASES = {1: "loader", 2: "identify", 3: "erase", 4: "program"}

# The record's failure kind, by the CLI's result word.
FAILURE_BY_RESULT_WORD = {
    "erase ended early": "erase ended early",
    "block refused": "block refused",
    "bad echo": "bad echo",
    "no echo of A": "no echo",
    "port not open": "port",
    "image file": "image",
}

# How long a child may take to end after its stop before it is killed.
STOP_GRACE_SECONDS = 20.0

WINDOWS = sys.platform == "win32"


def failure_kind(result: dict) -> str | None:
    """Why an update failed, in the record's words, from the CLI's result event."""
    if result.get("exit_code") == 0:
        return None
    if result.get("line_gone"):
        return "line gone"
    if result.get("stalled"):
        return "watchdog"
    word = result.get("result_word")
    if word == "stopped" or result.get("exit_code") == 8:
        return "stopped"
    if word in FAILURE_BY_RESULT_WORD:
        return FAILURE_BY_RESULT_WORD[word]
    return "other"


def phase_seconds(transitions: list, end_seconds: float) -> dict:
    """Each phase's duration from the times its state was first seen (state, seconds)."""
    out = {}
    for i, (state, start) in enumerate(transitions):
        stop = transitions[i + 1][1] if i + 1 < len(transitions) else end_seconds
        name = PHASES.get(state)
        if name:
            out[name] = round(max(0.0, stop - start), 3)
    return out


def _new_tile(key: str, port: dict | None) -> dict:
    tile = {"port": key, "com": None, "device": None, "serial": None, "present": False, "running": False,
            "state": 0, "state_word": "idle", "progress": 0, "seconds": 0.0, "phase_seconds": {},
            "result": None, "result_word": None, "exit_code": None, "ok": None, "message": None,
            "advice": None, "failure": None, "trace_url": None, "row_id": None, "status": "idle"}
    if port:
        _take_port(tile, port)
    return tile


def _take_port(tile: dict, port: dict) -> None:
    tile["com"] = port.get("com")
    tile["device"] = port.get("device")
    tile["serial"] = port.get("serial")


def port_key(port: dict) -> str:
    """The name a tile has and `--port` takes: the CLI's own `port_arg` (a COM number, an adapter's
    serial or a by-id name, whichever survives a renumbering), else the device. Past COM9 the CLI's
    word is the device, which the next plug may rename: the tile keeps the COM number."""
    com = port.get("com")
    if isinstance(com, int) and com > MAX_COM:
        return str(com)
    return str(port.get("port_arg") or port.get("device"))


def flash_arg(port: dict) -> str:
    """What `ostrana flash --port` is given for the port: its key, but the device for a COM number
    past 9, which the library cannot open by number (the CLI maps a device to COM1 privately)."""
    com = port.get("com")
    if isinstance(com, int) and com > MAX_COM and port.get("device"):
        return str(port["device"])
    return port_key(port)


def wanted(port: dict, only: list | None) -> bool:
    if not only:
        return True
    names = {str(port.get("com")), str(port.get("device")), port_key(port)}
    for name in ("by_id", "com_link"):
        if port.get(name):
            names.add(port[name])
    if port.get("serial"):
        names.add("usb-serial:%s" % port["serial"])
    return any(o in names for o in only)


async def json_lines(argv: list, timeout: float = 30) -> list:
    """The JSON lines a CLI command prints (argument list: no shell); a command that does not end
    within `timeout` seconds is ended, and RuntimeError says so."""
    proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.DEVNULL,
                                                stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.DEVNULL)
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        raise RuntimeError("%s did not end within %g s" % (" ".join(argv[:2]), timeout)) from None
    events = []
    for line in out.decode("utf-8", "replace").splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def _parent_death_signal():
    """Linux: a preexec function by which a child whose station ends outright (killed, crashed)
    gets SIGINT, which stops its update as a stop does, so that no update goes on unwatched holding
    its port. libc is looked up here, in the parent: the forked child only makes the call."""
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None

    def setup():
        prctl(1, int(signal.SIGINT), 0, 0, 0)  # PR_SET_PDEATHSIG

    return setup


_CHILD_SETUP = _parent_death_signal() if sys.platform.startswith("linux") else None


class Runner:
    def __init__(self, *, cli: str, record, only_ports: list | None, traces_dir: str | None,
                 flash_options: list, on_change, poll_seconds: float = 1.0):
        self.cli = cli
        self.record = record
        self.only_ports = only_ports
        self.traces_dir = traces_dir
        self.flash_options = flash_options
        self.on_change = on_change
        self.poll_seconds = poll_seconds
        self.images = None  # the chosen images, ImageFolder.choose()'s result
        self.auto = False
        self.tiles: dict[str, dict] = {}
        self._fresh: dict[str, bool] = {}  # plugged in (or present at start) and not started since
        self._flash_args: dict[str, str] = {}
        self._procs: dict[str, asyncio.subprocess.Process] = {}
        self._stop_asked: dict[str, bool] = {}
        self._tasks: set = set()
        self._traces: dict[int, str] = {}
        self._counters = None
        self._poller = None
        self._closing = False

    # --- the tiles ---------------------------------------------------------------------------

    def state(self) -> list:
        now = time.monotonic()
        out = []
        for tile in self.tiles.values():
            t = dict(tile)
            t.pop("_started", None)
            if tile["running"] and "_started" in tile:
                t["seconds"] = round(now - tile["_started"], 1)
            out.append(t)
        return out

    def counters(self) -> dict:
        if self._counters is None or time.monotonic() - self._counters[0] > 30:
            self._counters = (time.monotonic(), self.record.counters())
        return self._counters[1]

    def _changed(self) -> None:
        self.on_change()

    @staticmethod
    def _set_status(tile: dict) -> None:
        # A result stays shown after its adapter went away (a line gone mid-update is a failure to
        # see); a port without one that is gone is absent.
        if tile["running"]:
            tile["status"] = "running"
        elif tile["ok"] is True:
            tile["status"] = "passed"
        elif tile["ok"] is False:
            tile["status"] = "stopped" if tile["failure"] == "stopped" else "failed"
        else:
            tile["status"] = "idle" if tile["present"] else "absent"

    async def refresh_ports(self) -> None:
        events = await json_lines([self.cli, "ports", "--json"])
        seen = {}
        for port in events:
            if port.get("event") != "port" or port.get("dangling") or not wanted(port, self.only_ports):
                continue
            seen[port_key(port)] = port
        changed = False
        if any(key not in self.tiles for key in seen):
            # A new port: the tiles of adapters that went away make room (their results are in the
            # record). Where each board comes with its own adapter, each is a port of its own.
            for key in [k for k, t in self.tiles.items() if k not in seen and not t["running"]]:
                del self.tiles[key]
                self._fresh.pop(key, None)
        for key, port in seen.items():
            self._flash_args[key] = flash_arg(port)
            tile = self.tiles.get(key)
            if tile is None:
                tile = self.tiles[key] = _new_tile(key, port)
                changed = True
            if not tile["present"]:
                tile["present"] = True
                self._fresh[key] = True
                _take_port(tile, port)
                changed = True
        for key, tile in self.tiles.items():
            if key not in seen and tile["present"]:
                tile["present"] = False
                self._fresh[key] = False
                changed = True
        for tile in self.tiles.values():
            before = tile["status"]
            self._set_status(tile)
            changed |= before != tile["status"]
        if self.auto:
            for key in list(self.tiles):
                if self._fresh.get(key) and self.tiles[key]["present"] and not self.tiles[key]["running"]:
                    if self.start(key) is None:
                        changed = True
        if changed:
            self._changed()

    async def poll_forever(self) -> None:
        while not self._closing:
            try:
                await self.refresh_ports()
            except Exception as e:  # noqa: BLE001 - a failed listing is retried at the next poll
                print("station: listing the ports failed: %s" % e, file=sys.stderr)
            await asyncio.sleep(self.poll_seconds)

    def set_auto(self, on: bool) -> None:
        self.auto = bool(on)
        self._changed()
        if self.auto:
            self._spawn(self.refresh_ports())

    # --- start and stop ----------------------------------------------------------------------

    def start(self, key: str) -> str | None:
        """Starts the update of one port; None, or why not (what to do)."""
        tile = self.tiles.get(key)
        if tile is None:
            return "there is no port %s: choose one of the tiles" % key
        if self._closing:
            return "the station is stopping"
        if not self.images or not self.images.get("ok"):
            return "choose the loader and firmware images first (and use images that pass their check)"
        if tile["running"]:
            return "port %s is already flashing: wait for it or stop it" % key
        if not tile["present"]:
            return "port %s is not connected: plug its adapter in" % key
        images = self.images
        try:
            row_id = self.record.started(port=key, adapter_serial=tile["serial"],
                                         loader_file=images["loader"]["name"],
                                         loader_sha256=images["loader"]["sha256"],
                                         firmware_file=images["firmware"]["name"],
                                         firmware_sha256=images["firmware"]["sha256"])
        except Exception as e:  # noqa: BLE001 - no update runs unrecorded
            return "the record cannot be written (%s): port %s was not started; mend the record and start again" % (
                e, key)
        self._fresh[key] = False
        self._stop_asked[key] = False
        tile.update(running=True, state=0, state_word="idle", progress=0, seconds=0.0, phase_seconds={},
                    result=None, result_word=None, exit_code=None, ok=None, message=None, advice=None,
                    failure=None, trace_url=None, row_id=row_id, _started=time.monotonic())
        self._set_status(tile)
        self._spawn(self._run(key, row_id, images))
        self._changed()
        return None

    def start_all(self) -> list:
        """Starts every present port that is not flashing; the ports started."""
        started = []
        for key, tile in self.tiles.items():
            if tile["present"] and not tile["running"] and self.start(key) is None:
                started.append(key)
        return started

    def stop(self, key: str) -> str | None:
        tile = self.tiles.get(key)
        if tile is None:
            return "there is no port %s" % key
        if not tile["running"] or self._stop_asked.get(key):
            return None  # nothing runs there, or its stop is on its way
        self._stop_asked[key] = True
        proc = self._procs.get(key)
        if proc is not None:  # else the child is being started: it is stopped once it is there
            self._stop_child(proc)
        return None

    def _stop_child(self, proc) -> None:
        self._interrupt(proc)
        self._spawn(self._kill_later(proc))

    def stop_all(self) -> None:
        for key in [k for k, t in self.tiles.items() if t["running"]]:
            self.stop(key)

    @staticmethod
    def _interrupt(proc) -> None:
        try:
            if WINDOWS:
                # The child is in its own process group, so the console's Ctrl-C stays ours; the CLI
                # takes Ctrl-Break (SIGBREAK) as Ctrl-C: it stops the update and reports.
                proc.send_signal(signal.CTRL_BREAK_EVENT)
            else:
                proc.send_signal(signal.SIGINT)
        except (ProcessLookupError, OSError):
            pass

    async def _kill_later(self, proc) -> None:
        try:
            await asyncio.wait_for(proc.wait(), STOP_GRACE_SECONDS)
        except asyncio.TimeoutError:
            try:
                proc.kill()
            except (ProcessLookupError, OSError):
                pass

    def _spawn(self, coro) -> None:
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def close(self) -> None:
        """Stops every update and waits until each has ended and is recorded."""
        self._closing = True
        if self._poller:
            self._poller.cancel()
        self.stop_all()
        runs = [t for t in self._tasks if not t.done()]
        if runs:
            await asyncio.gather(*runs, return_exceptions=True)

    def start_polling(self) -> None:
        self._poller = asyncio.ensure_future(self.poll_forever())

    # --- one update --------------------------------------------------------------------------

    def trace_path(self, row_id: int) -> str | None:
        """The wire trace of an update of this station, kept in the traces folder (a row's path
        that points elsewhere is not served)."""
        path = self._traces.get(int(row_id))
        if path is None and self.traces_dir:
            row = self.record.row(int(row_id))
            path = row.get("trace") if row else None
        if not path or not self.traces_dir:
            return None
        real = os.path.realpath(path)
        if os.path.dirname(real) != os.path.realpath(self.traces_dir) or not os.path.isfile(real):
            return None
        return real

    async def _run(self, key: str, row_id: int, images: dict) -> None:
        """One update, ended and recorded whatever happens on the way (a traces folder that cannot
        be made, a line of the CLI's that is no JSON object): a tile never stays running."""
        tile = self.tiles[key]
        result = None
        transitions = []
        trace = None
        proc = None
        try:
            argv = [self.cli, "flash", "--json", "-p", self._flash_args.get(key, key)] + list(self.flash_options)
            if self.traces_dir and not WINDOWS:  # the CLI makes a wire trace on Linux only
                os.makedirs(self.traces_dir, exist_ok=True)
                trace = os.path.join(self.traces_dir, "%d.trace" % row_id)
                argv += ["--trace", trace]
            argv += ["--", images["loader"]["path"], images["firmware"]["path"]]
            stderr_tail = b""
            exit_code = None
            try:
                kwargs = {}
                if WINDOWS:
                    kwargs["creationflags"] = 0x00000200  # CREATE_NEW_PROCESS_GROUP
                elif _CHILD_SETUP is not None:
                    kwargs["preexec_fn"] = _CHILD_SETUP
                proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.DEVNULL,
                                                            stdout=asyncio.subprocess.PIPE,
                                                            stderr=asyncio.subprocess.PIPE, **kwargs)
            except OSError as e:
                result = {"exit_code": None, "state": None, "result": None, "result_word": None,
                          "message": "the flash program %s could not start: %s" % (self.cli, e),
                          "advice": "give the command-line program with --cli or OSTRANA_CLI"}
                proc = None
            if proc is not None:
                self._procs[key] = proc
                if self._stop_asked.get(key):
                    self._stop_child(proc)
                err_task = asyncio.ensure_future(proc.stderr.read())
                async for raw in proc.stdout:
                    try:
                        event = json.loads(raw)
                    except ValueError:
                        continue
                    if not isinstance(event, dict):
                        continue
                    kind = event.get("event")
                    if kind == "progress":
                        state = event.get("state", 0)
                        if not transitions or transitions[-1][0] != state:
                            transitions.append((state, float(event.get("seconds") or 0)))
                        tile.update(state=state, state_word=event.get("state_word"),
                                    progress=event.get("progress", 0), seconds=event.get("seconds", 0.0))
                        self._changed()
                    elif kind == "result":
                        result = event
                exit_code = await proc.wait()
                stderr_tail = (await err_task)[-2000:]
                if result is not None and result.get("exit_code") == 0 and exit_code != 0:
                    # a pass is the result line's and the process's word together
                    result = dict(result, exit_code=exit_code,
                                  message="the flash program reported the update complete, then ended with "
                                          "exit code %s" % exit_code,
                                  advice="flash the controller again; see the station's console")
            if result is None:
                words = stderr_tail.decode("utf-8", "replace").strip().splitlines()
                result = {"exit_code": exit_code, "state": None, "result": None, "result_word": None,
                          "message": "the flash program ended (exit code %s) without a result%s"
                                     % (exit_code, (": " + words[-1]) if words else ""),
                          "advice": "see the station's console; run the same 'ostrana flash' by hand to see why"}
        except Exception as e:  # noqa: BLE001 - the update is still ended and recorded below
            result = {"exit_code": None, "state": None, "result": None, "result_word": None,
                      "message": "the station lost the update: %s" % e,
                      "advice": "see the station's console; the controller may be half-flashed: flash it again"}
        finally:
            if proc is not None and proc.returncode is None:
                proc.kill()
                await proc.wait()
            self._procs.pop(key, None)
        self._finish(key, row_id, result, transitions, trace)

    def _finish(self, key: str, row_id: int, result: dict, transitions: list, trace: str | None) -> None:
        tile = self.tiles[key]
        ok = result.get("exit_code") == 0
        stopped = self._stop_asked.pop(key, False) and not ok  # a stop that came after the end stopped nothing
        failure = "stopped" if stopped and result.get("result_word") is None else failure_kind(result)
        seconds = float(result.get("seconds") or (time.monotonic() - tile.get("_started", time.monotonic())))
        phases = phase_seconds(transitions, seconds)
        if trace and ok:
            try:
                os.remove(trace)  # a sound update's trace tells nothing: keep the disk to the failures
            except OSError:
                pass
            trace = None
        if trace and not os.path.exists(trace):
            trace = None
        if trace:
            self._traces[row_id] = trace
        state = result.get("state")
        try:
            self.record.ended(row_id, state=state, result=result.get("result"), exit_code=result.get("exit_code"),
                              message=result.get("message"), failure=failure, stopped=stopped,
                              phase_seconds=phases, advice=result.get("advice"), trace=trace)
        except Exception as e:  # noqa: BLE001 - the tile still shows the end
            print("station: the end of update %d (port %s) could not be recorded: %s" % (row_id, key, e),
                  file=sys.stderr)
        tile.pop("_started", None)
        tile.update(running=False, state=state if state is not None else tile["state"],
                    state_word=result.get("state_word") or tile["state_word"], seconds=round(seconds, 1),
                    phase_seconds=phases, result=result.get("result"), result_word=result.get("result_word"),
                    exit_code=result.get("exit_code"), ok=ok, message=result.get("message"),
                    advice=result.get("advice"), failure=failure,
                    trace_url=("/api/trace/%d" % row_id) if trace else None)
        if ok:
            tile["progress"] = 100
        self._set_status(tile)
        self._counters = None
        self._changed()
