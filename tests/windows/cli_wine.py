#!/usr/bin/env python3
"""A whole update by the Windows command-line host under Wine, into the simulator.

    cli_wine.py --exe ostrana.exe [--dll Z:\...\ostrana.dll] --sim ostrana-sim
                --loader L.hex --firmware F.hex [--com N] [--bits 32|64] [--several N,M,...]

Needs WINEPREFIX (run it through wine_env.py). Also 'term -i' from a pipe, and on a line that goes away. The simulator serves a pty linked as
$WINEPREFIX/dosdevices/com<N>; ostrana.exe flashes COM N with the DLL given (without --dll,
the one it finds itself: beside it). Passes when ostrana.exe is a program of the width
--bits names, the host reports state 5 / result 1 and the simulator's flash holds exactly
the firmware image's blocks.

With --several, one simulator per COM number, 'ostrana ports --json' must list them all,
and one 'ostrana flash --port N,M,... --json' must flash every one (one child process per
port) and end with a summary of exit code 0; a second one, killed outright during the erase,
must leave no child running.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "imagetool"))
import ostrana_image  # noqa: E402
from pe_width import pe_bits  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from flash_cells import cells_of_blocks, cells_of_dump  # noqa: E402


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--sim", "--loader", "--firmware"):
        parser.add_argument(name, required=True)
    parser.add_argument("--dll", help="the DLL's path as Wine sees it (default: the program finds it)")
    parser.add_argument("--com", type=int, default=5)
    parser.add_argument("--bits", type=int, choices=(32, 64), help="the width ostrana.exe must have")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--several", default="")
    args = parser.parse_args()
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("cli_wine: WINEPREFIX is not set (run through wine_env.py)")
    for path in (args.exe, args.sim, args.loader, args.firmware):
        if not os.path.isfile(path):
            sys.exit(f"cli_wine: {path} does not exist (build both the Linux and the Windows side)")
    bits = pe_bits(args.exe)
    if args.bits and bits != args.bits:
        sys.exit(f"cli_wine: {args.exe} is not a {args.bits}-bit Windows program (found: {bits})")
    library = ["--library", args.dll] if args.dll else []

    if args.several:
        return several(args, prefix)
    link = os.path.join(prefix, "dosdevices", f"com{args.com}")
    with tempfile.TemporaryDirectory() as tmp:
        flash_out = os.path.join(tmp, "flash.txt")
        sim = subprocess.Popen([args.sim, "--pty", "--link", link, "--flash-out", flash_out, "--loader", args.loader],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            ready = sim.stdout.readline()
            if not ready.startswith("ready "):
                sys.exit(f"cli_wine: the simulator did not come up ({ready!r})")
            started = time.monotonic()
            run = subprocess.run([args.wine, args.exe, "flash", "--port", str(args.com), *library,
                                  "--report", wine_path(args.loader), wine_path(args.firmware)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=300)
            seconds = time.monotonic() - started
        finally:
            sim.terminate()
            sim.wait(10)
        output = run.stdout.decode(errors="replace").replace("\r\n", "\n")
        sys.stdout.write(output)
        with open(flash_out) as f:
            dump = f.read()

    problems = []
    finals = [line.split() for line in output.split("\n") if line.startswith("@final ")]
    if run.returncode != 0:
        problems.append(f"ostrana.exe exited {run.returncode}")
    if not finals or finals[-1][1:3] != ["5", "1"]:
        problems.append(f"final report {finals[-1] if finals else None}, expected state 5 result 1")
    _, blocks = ostrana_image.read_image(args.firmware)
    expected, written = cells_of_blocks(blocks), cells_of_dump(dump)
    if written != expected:
        wrong = sorted(k for k in set(expected) | set(written) if expected.get(k) != written.get(k))
        problems.append(f"{len(wrong)} flash bytes differ from the firmware image, first at word "
                        f"0x{wrong[0][0]:06X}" if wrong else "flash differs")
    # A COM number above 9: the message names the remedy in the Device Manager.
    high = subprocess.run([args.wine, args.exe, "flash", "--port", "12", *library, wine_path(args.loader),
                           wine_path(args.firmware)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    high_text = high.stdout.decode(errors="replace")
    if high.returncode != 1 or not all(w in high_text for w in ("COM1 to COM9", "Device Manager", "Properties",
                                                                "Port Settings", "Advanced", "COM Port Number")):
        problems.append(f"--port 12 gave exit {high.returncode} and {high_text!r}, not the remedy")
    problems += term_pipe_problems(args, prefix, library)
    # what this system lacks is bad usage, as on Linux; under --json the refusal is a JSON line too
    traced = subprocess.run([args.wine, args.exe, "flash", "--port", str(args.com), "--json", "--trace", "t.txt",
                             *library, wine_path(args.loader), wine_path(args.firmware)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    lines = [json.loads(l) for l in traced.stdout.decode(errors="replace").splitlines() if l.startswith("{")]
    if traced.returncode != 1 or "Linux only" not in traced.stderr.decode(errors="replace") or \
            lines != [{"event": "result", "exit_code": 1, "message": "--trace: a wire trace is made on Linux only"}]:
        problems.append(f"--trace gave exit {traced.returncode}, {traced.stdout!r} and {traced.stderr!r}")
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        return 1
    print(f"cli under Wine: firmware flashed ({bits}-bit, {len(expected)} bytes in {len(blocks)} blocks, "
          f"{seconds:.1f} s)")
    return 0


def host_bytes(transcript):
    """The bytes the simulator has taken from the host so far."""
    if not os.path.exists(transcript):
        return b""
    with open(transcript) as f:
        return bytes.fromhex("".join(l.split(None, 2)[2] + " " for l in f.read().splitlines()
                                     if l.split()[1:2] == ["host"]))


def term_pipe_problems(args, prefix, library):
    """term -i from a pipe sends the bytes as they are (an LF stays, 0x1D is data) and ends at the
    input's end; then a line whose far end goes away ends a session without a key (exit 2)."""
    problems = []
    data = b"A\x1dX\r\nY"
    with tempfile.TemporaryDirectory() as tmp:
        transcript = os.path.join(tmp, "transcript.txt")
        link = os.path.join(prefix, "dosdevices", f"com{args.com}")
        sim = subprocess.Popen([args.sim, "--pty", "--link", link, "--transcript", transcript],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            if not sim.stdout.readline().startswith("ready "):
                return ["term: the simulator did not come up"]
            run = subprocess.run([args.wine, args.exe, "term", "--port", str(args.com), *library, "-i", "--show-hex"],
                                 input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if run.returncode != 0 or b"< 41 1D 58" not in run.stdout:
                problems.append(f"term from a pipe: exit {run.returncode}, {run.stdout!r}, {run.stderr!r}")
            held = subprocess.Popen([args.wine, args.exe, "term", "--port", str(args.com), *library, "-i"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                held.stdin.write(b"A")  # once the line has it, the session is up; nothing more is typed
                held.stdin.flush()
                deadline = time.monotonic() + 60
                while len(host_bytes(transcript)) <= len(data):  # after the piped session's bytes
                    if time.monotonic() > deadline:
                        return problems + ["term: the held session's A never reached the line"]
                    time.sleep(0.05)
                sim.terminate()
                sim.wait(10)
                code = held.wait(timeout=30)
                err = held.stderr.read().decode(errors="replace")
                if code != 2 or "the line went away" not in err:
                    problems.append(f"term on a line that went away: exit {code}, {err!r}")
            except subprocess.TimeoutExpired:
                problems.append("term on a line that went away ran on without a key")
            finally:
                if held.poll() is None:
                    held.kill()
                    held.wait()
                held.stdin.close()
                held.stderr.close()
        finally:
            if sim.poll() is None:
                sim.terminate()
                sim.wait(10)
        sent = host_bytes(transcript)
    if sent != data + b"A":
        problems.append(f"term sent {sent.hex(' ')}, not {data.hex(' ')} (from the pipe) and 41")
    return problems

def flash_problems(blocks, dump, label):
    expected, written = cells_of_blocks(blocks), cells_of_dump(dump)
    if written == expected:
        return []
    wrong = sorted(k for k in set(expected) | set(written) if expected.get(k) != written.get(k))
    return [f"{label}: {len(wrong)} flash bytes differ from the firmware image"]


def several(args, prefix):
    library = ["--library", args.dll] if args.dll else []
    coms = [int(n) for n in args.several.split(",")]
    _, blocks = ostrana_image.read_image(args.firmware)
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        sims = []
        try:
            for n in coms:
                flash_out = os.path.join(tmp, f"flash{n}.txt")
                link = os.path.join(prefix, "dosdevices", f"com{n}")
                sim = subprocess.Popen([args.sim, "--pty", "--link", link, "--flash-out", flash_out, "--loader", args.loader],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
                sims.append((n, sim, flash_out))
                ready = sim.stdout.readline()
                if not ready.startswith("ready "):
                    sys.exit(f"cli_wine: the simulator of COM{n} did not come up ({ready!r})")
            # Wine lists only the COM ports its prefix had when it was made; scan probes the numbers
            listed = subprocess.run([args.wine, args.exe, "ports", "--json"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
            ports = [json.loads(l) for l in listed.stdout.decode(errors="replace").splitlines() if l.startswith("{")]
            if listed.returncode != 0 or not ports or ports[-1].get("event") != "result":
                problems.append(f"'ostrana ports --json' gave {ports} (exit {listed.returncode})")
            scanned = subprocess.run([args.wine, args.exe, "scan", "--json", "--max", "9", *library],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     timeout=120)
            probed = [json.loads(l) for l in scanned.stdout.decode(errors="replace").splitlines() if l.startswith("{")]
            opened = {p.get("com") for p in probed if p.get("event") == "port" and p.get("opens")}
            if not set(coms) <= opened:
                problems.append(f"'ostrana scan' opens COM {sorted(c for c in opened if c)}, not all of {coms}")
            started = time.monotonic()
            run = subprocess.run([args.wine, args.exe, "flash", "--port", args.several, *library,
                                  "--json", wine_path(args.loader), wine_path(args.firmware)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=400)
            seconds = time.monotonic() - started
        finally:
            for _, sim, _ in sims:
                sim.terminate()
                sim.wait(10)
        output = run.stdout.decode(errors="replace").replace("\r\n", "\n")
        sys.stdout.write(output)
        objects = [json.loads(l) for l in output.split("\n") if l.startswith("{")]
        summary = objects[-1] if objects else {}
        if run.returncode != 0:
            problems.append(f"ostrana.exe exited {run.returncode}")
        if summary.get("event") != "summary" or summary.get("exit_code") != 0:
            problems.append(f"no summary with exit code 0 at the end: {summary}")
        results = {o["port"]: o for o in objects if o.get("event") == "result"}
        for n, _, flash_out in sims:
            r = results.get(str(n), {})
            if (r.get("state"), r.get("result")) != (5, 1):
                problems.append(f"COM{n}: state {r.get('state')} result {r.get('result')}, expected 5 and 1")
            with open(flash_out) as f:
                problems += flash_problems(blocks, f.read(), f"COM{n}")
    problems += killed_parent_problems(args, prefix, coms)
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        return 1
    print(f"cli under Wine: {len(coms)} ports flashed at once ({seconds:.1f} s)")
    return 0


def port_children(exe):
    """The Linux pids of the ostrana.exe processes that flash one port for a parent."""
    exe = wine_path(exe).encode()
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0] == exe and b"--report" in words:
            pids.append(int(pid))
    return pids


def killed_parent_problems(args, prefix, coms):
    """A several-port flash killed outright (no clean-up runs) must take its children with it."""
    library = ["--library", args.dll] if args.dll else []
    with tempfile.TemporaryDirectory() as tmp:
        sims = []
        parent = None
        try:
            for n in coms:
                transcript = os.path.join(tmp, f"transcript{n}.txt")
                link = os.path.join(prefix, "dosdevices", f"com{n}")
                sim = subprocess.Popen([args.sim, "--pty", "--link", link, "--transcript", transcript,
                                        "--silent-erase", "D"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
                sims.append((sim, transcript))
                if not sim.stdout.readline().startswith("ready "):
                    return [f"the simulator of COM{n} did not come up"]
            parent = subprocess.Popen([args.wine, args.exe, "flash", "--port", args.several, *library, "--json",
                                       wine_path(args.loader), wine_path(args.firmware)], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def erasing_d(transcript):
                if not os.path.exists(transcript):
                    return False
                with open(transcript) as f:
                    return "cmd EFD" in f.read()

            deadline = time.monotonic() + 120
            while not all(erasing_d(t) for _, t in sims):
                if time.monotonic() > deadline or parent.poll() is not None:
                    return ["the killed-parent case: the erase of D never came on every port"]
                time.sleep(0.1)
            if len(port_children(args.exe)) != len(coms):
                return [f"the killed-parent case finds children {port_children(args.exe)}, not {len(coms)}"]
            parent.kill()
            parent.wait()
            deadline = time.monotonic() + 30
            while port_children(args.exe):
                if time.monotonic() > deadline:
                    return [f"children {port_children(args.exe)} run on after their parent was killed"]
                time.sleep(0.1)
            return []
        finally:
            if parent and parent.poll() is None:
                parent.kill()
                parent.wait()
            for sim, _ in sims:
                sim.terminate()
                sim.wait(10)

if __name__ == "__main__":
    sys.exit(main())
