#!/usr/bin/env python3
"""Runs the end-to-end scenarios (scenarios.py): for each, ostrana-sim on a pseudo-terminal
linked as a COM port, script_host loading the library, then checks of the host's results,
the bytes the sim received and the sim's flash.

    run_scenarios.py --host-cmd "build/x/tests/e2e/script_host --library build/x/src/libostrana.so"
                     --sim build/x/tools/sim/ostrana-sim [--link-template PATH_WITH_{n}] [--com N]
                     [--only PATTERN] [-j N] [--win-paths] [--expect-bits 32|64 [--expect-stdcall]] [--keep]
                     [--work-dir DIR] [--list]

Without --link-template the links go to a fresh directory, COM{n} in it, and the host gets
OSTRANA_COM_DIR pointing there; with one (e.g. $WINEPREFIX/dosdevices/com{n}) the host's
environment is left as it is. --win-paths hands the host image paths as Z:\\... (Wine).
Ends with "N passed, N failed"; exit code 1 when any failed or none ran.
"""

import argparse
import concurrent.futures
import fnmatch
import os
import queue
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "imagetool"))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))  # Wine's refusal to start a program

import ostrana_image  # noqa: E402
import scenarios  # noqa: E402
import wine_refusal  # noqa: E402
import wire_model as wm  # noqa: E402

SIM_READY_S = 15
SIM_STOP_S = 10


class Line:
    """One result line of the host: cmd, value (an int or None), data (bytes read), fields."""

    def __init__(self, text):
        self.text = text
        parts = text.split(" ")
        self.cmd = parts[0]
        self.value = None
        self.data = b""
        self.fields = {}
        rest = parts[1:]
        if self.cmd.startswith("wait_") and rest:
            self.fields["status"] = rest[0]
            for item in rest[1:]:
                key, _, val = item.partition("=")
                if key == "trace":
                    pairs = [p.split(":") for p in val.split(",") if p]
                    self.fields[key] = [(int(s), int(p)) for s, p in pairs]
                else:
                    self.fields[key] = int(val)
        elif rest and re.fullmatch(r"-?\d+", rest[0]):
            self.value = int(rest[0])
            if self.cmd in ("readarray", "readstring"):
                self.data = bytes(int(h, 16) for h in rest[1:])

    def __repr__(self):
        return repr(self.text)


class Run:
    """What a scenario left behind, for its check."""

    def __init__(self, com):
        self.com = com
        self.out = []
        self.wire = b""
        self.flash = None
        self.transcript = []
        self.loader_table = None
        self.firmware_table = None

    def lines(self, cmd):
        return [l for l in self.out if l.cmd == cmd]

    def line(self, cmd, nth=0):
        found = self.lines(cmd)
        if nth >= len(found):
            raise Failure("the host printed no %s line number %d (output: %s)" % (cmd, nth + 1, self.out))
        return found[nth]

    def values(self, cmd):
        return [l.value for l in self.lines(cmd)]


class Failure(Exception):
    pass


class HostNotStarted(Failure):
    """The system could not start the host program at all (tests/windows/wine_refusal.py): nothing
    of ours ran and nothing was sent, so the attempt tested nothing and is made again once."""


class Checks:
    def __init__(self, run):
        self.run = run
        self.failures = []

    def fail(self, message):
        self.failures.append(message)

    def ok(self, condition, message):
        if not condition:
            self.fail(message)

    def eq(self, actual, expected, what):
        if actual != expected:
            self.fail("%s: got %r, expected %r" % (what, actual, expected))

    def wire_is(self, expected, steps=None):
        if self.run.wire != expected:
            self.fail("wire: " + wm.describe_mismatch(self.run.wire, expected, steps))

    def wire_prefix(self, full, steps=None):
        if not full.startswith(self.run.wire) and not self.run.wire.startswith(full):
            self.fail("wire is not a prefix of the update's bytes: " + wm.describe_mismatch(self.run.wire, full, steps))


def host_path(path, win):
    return "Z:" + path.replace("/", "\\") if win else path


def write_image(image, path):
    if image is None:
        return None
    table, data, raw = image.build(ostrana_image)
    with open(path, "wb") as f:
        f.write(raw)
    return table


def read_ready(proc, limit_s):
    """The sim's first stdout line, or None after limit_s."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + limit_s
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not sel.select(left):
            return None
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
    sel.close()
    return buf.split(b"\n", 1)[0].decode(errors="replace").strip() if buf else None


def tail(path, n=20):
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return "(none)"
    return "\n".join("      " + l for l in lines[-n:]) or "      (empty)"


def run_scenario(sc, com, args, root):
    work = os.path.join(root, sc["name"])
    shutil.rmtree(work, ignore_errors=True)  # a previous run's files
    os.makedirs(work)
    run = Run(com)
    files = {k: os.path.join(work, k) for k in ("wire.bin", "transcript.txt", "flash.txt", "sim.err", "host.err")}
    loader_path = os.path.join(work, "loader.hex")
    firmware_path = os.path.join(work, "firmware.hex")
    run.loader_table = write_image(sc["loader"], loader_path)
    run.firmware_table = write_image(sc["firmware"], firmware_path)
    link = args.link_template.replace("{n}", str(com))
    os.makedirs(os.path.dirname(link), exist_ok=True)

    # The scenarios' loaders are their own, not the sample loader: the ROM is to run them all.
    sim_cmd = [args.sim, "--pty", "--link", link, "--any-loader", "--wire-out", files["wire.bin"],
               "--transcript", files["transcript.txt"], "--flash-out", files["flash.txt"]] + sc["sim"]
    problems = []
    with open(files["sim.err"], "wb") as sim_err:
        sim = subprocess.Popen(sim_cmd, stdout=subprocess.PIPE, stderr=sim_err, stdin=subprocess.DEVNULL)
    try:
        ready = read_ready(sim, SIM_READY_S)
        if not ready or not ready.startswith("ready "):
            raise Failure("the sim did not report ready (first line %r, exit %r); stderr:\n%s"
                          % (ready, sim.poll(), tail(files["sim.err"])))
        names = {"com": str(com),
                 "loader": host_path(loader_path, args.win_paths),
                 "firmware": host_path(firmware_path, args.win_paths),
                 "missing": host_path(os.path.join(work, "missing.hex"), args.win_paths)}
        script = "".join(l.strip().format(**names) + "\n" for l in sc["script"].splitlines() if l.strip())
        script += "exit\n"
        env = dict(os.environ)
        if args.com_dir:
            env["OSTRANA_COM_DIR"] = args.com_dir
        env.update(sc["env"])
        with open(files["host.err"], "wb") as host_err:
            host = subprocess.Popen(shlex.split(args.host_cmd), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=host_err, env=env)
            try:
                out, _ = host.communicate(script.encode(), timeout=sc["timeout"])
            except subprocess.TimeoutExpired:
                host.kill()
                out, _ = host.communicate()
                problems.append("the host did not finish within %d s" % sc["timeout"])
        with open(os.path.join(work, "host.out"), "wb") as f:
            f.write(out)
        with open(os.path.join(work, "script.txt"), "w") as f:
            f.write(script)
        lines = [l.rstrip("\r") for l in out.decode(errors="replace").split("\n")]
        lines = [l for l in lines if l]
        if not lines or not lines[0].startswith("host ready "):
            why = "the host did not start: %r; stderr:\n%s" % (lines[:3], tail(files["host.err"]))
            with open(files["host.err"], errors="replace") as f:
                refused_by_system = wine_refusal.refused_alone(out.decode(errors="replace") + f.read())
            sent = os.path.exists(files["wire.bin"]) and os.path.getsize(files["wire.bin"]) > 0
            raise (HostNotStarted if refused_by_system and not sent else Failure)(why)
        if args.expect_bits:
            convention = " stdcall" if args.expect_stdcall else ""
            if lines[0] != "host ready %d-bit%s" % (args.expect_bits, convention):
                raise Failure("host reports %r, expected a %d-bit%s program" % (lines[0], args.expect_bits, convention))
        run.out = [Line(l) for l in lines[1:]]
        bad = [l for l in run.out if l.cmd == "bad"]
        if bad:
            problems.append("the host could not run: %s" % bad)
        expected_lines = script.count("\n")
        if len(run.out) != expected_lines:
            problems.append("%d result lines for %d commands; last lines: %s"
                            % (len(run.out), expected_lines, run.out[-3:]))
        if host.returncode != 0:
            problems.append("the host exited with %d" % host.returncode)
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            try:
                sim.wait(SIM_STOP_S)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
                problems.append("the sim ignored SIGTERM")
        sim.stdout.close()
    if sim.returncode != 0:
        problems.append("the sim exited with %d; stderr:\n%s" % (sim.returncode, tail(files["sim.err"])))
    try:
        with open(files["wire.bin"], "rb") as f:
            run.wire = f.read()
    except OSError:
        problems.append("the sim wrote no wire file")
    try:
        with open(files["flash.txt"]) as f:
            run.flash = wm.parse_flash_dump(f.read())
    except OSError:
        pass
    checks = Checks(run)
    try:
        sc["check"](run, checks)
    except Failure as e:
        checks.fail(str(e))
    problems += checks.failures
    if problems:
        problems.append("host output:\n%s\n    transcript (last lines):\n%s"
                        % ("\n".join("      " + l.text for l in run.out[-12:]), tail(files["transcript.txt"])))
    return problems, work


def main():
    p = argparse.ArgumentParser(description="Ostrana end-to-end scenarios against ostrana-sim")
    p.add_argument("--host-cmd", required=True, help="command prefix that starts script_host")
    p.add_argument("--sim", required=True, help="the ostrana-sim program")
    p.add_argument("--link-template", help="where the sim links COM n; {n} is the number")
    p.add_argument("--com", type=int, default=5, help="first COM number (default 5)")
    p.add_argument("--only", action="append", help="run only scenarios matching this glob or substring")
    p.add_argument("-j", "--jobs", type=int, default=1, help="scenarios run at once, each on its own COM")
    p.add_argument("--win-paths", action="store_true", help="give the host Z:\\ image paths (Wine)")
    p.add_argument("--expect-bits", type=int, choices=(32, 64), help="the host must be a program of this width")
    p.add_argument("--expect-stdcall", action="store_true",
                   help="with --expect-bits: the host must call the library as stdcall (the stdcall DLL)")
    p.add_argument("--keep", action="store_true", help="keep every scenario's files, not only the failed ones")
    p.add_argument("--work-dir", help="where the scenarios' files go (default: a fresh temporary directory)")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    args = p.parse_args()

    chosen = scenarios.SCENARIOS
    if args.only:
        chosen = [s for s in chosen if any(fnmatch.fnmatch(s["name"], pat) or pat in s["name"] for pat in args.only)]
    if args.list:
        for s in chosen:
            print(s["name"])
        return 0
    if not chosen:
        print("no scenario matches %s" % args.only)
        print("0 passed, 0 failed")
        return 1
    # the slow ones first, so they do not stretch the end of a parallel run
    chosen = sorted(chosen, key=lambda s: not s["slow"])
    jobs = max(1, min(args.jobs, len(chosen)))
    # open_comx takes COM numbers up to 9
    if args.com < 1 or args.com + jobs - 1 > 9:
        p.error("COM %d..%d: open_comx takes 1..9; lower -j or --com" % (args.com, args.com + jobs - 1))
    if not os.access(args.sim, os.X_OK):
        print("the sim %r is not an executable program" % args.sim)
        print("0 passed, %d failed" % len(chosen))
        return 1

    if args.work_dir:
        root = os.path.abspath(args.work_dir)
        os.makedirs(root, exist_ok=True)
    else:
        root = tempfile.mkdtemp(prefix="ostrana-e2e-")
    args.com_dir = None
    if not args.link_template:
        args.com_dir = os.path.join(root, "com")
        args.link_template = os.path.join(args.com_dir, "COM{n}")
    slots = queue.Queue()
    for n in range(args.com, args.com + jobs):
        slots.put(n)
    print_lock = threading.Lock()
    results = {}

    def one(sc):
        com = slots.get()
        t0 = time.monotonic()
        retried = False
        try:
            try:
                problems, work = run_scenario(sc, com, args, root)
            except HostNotStarted:
                retried = True
                problems, work = run_scenario(sc, com, args, root)
        except Failure as e:
            problems, work = [str(e)], os.path.join(root, sc["name"])
        except Exception as e:  # a fault of the driver itself still fails the scenario loudly
            problems, work = ["driver error: %r" % e], os.path.join(root, sc["name"])
        finally:
            slots.put(com)
        dt = time.monotonic() - t0
        with print_lock:
            if retried:
                print("note %s: run again, the system could not start the host the first time" % sc["name"])
            if problems:
                print("FAIL %s (%.1f s, COM%d; files in %s)" % (sc["name"], dt, com, work))
                for msg in problems:
                    print("    " + msg)
            else:
                print("ok   %s (%.1f s)" % (sc["name"], dt))
            sys.stdout.flush()
        results[sc["name"]] = not problems
        if not problems and not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(one, chosen))
    passed = sum(1 for v in results.values() if v)
    failed = len(chosen) - passed
    if failed == 0 and not args.keep and not args.work_dir:
        shutil.rmtree(root, ignore_errors=True)
    print("ran %d scenarios in %.0f s" % (len(chosen), time.monotonic() - t0))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
