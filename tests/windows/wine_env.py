#!/usr/bin/env python3
"""Runs a command inside a private Wine prefix of one flavour, 32-bit or 64-bit.

    wine_env.py --prefix DIR [--arch win32|win64] [--expect-line REGEX] -- COMMAND [ARG...]

Makes the prefix (WINEARCH=win32, the default, or win64) when it is not there yet, or
again when it was made for the other flavour (each flavour's tests have a prefix of
their own, so the two suites can run at the same time). Starts a persistent
wineserver of its own (stderr to DIR.wineserver.log), runs COMMAND with WINEPREFIX,
WINEARCH and WINEDEBUG set, then ends that wineserver. Runs on one prefix are
serialised by a lock file, since ending the wineserver ends every program in it.

With --expect-line, COMMAND's output is passed through and the run fails unless one
of its lines (CR LF endings allowed) matches REGEX: Wine without its 32-bit part exits 0
silently, so only the program's own output proves that the program ran (and at which
width, when the line names it).

Exit status: COMMAND's, or 2 when Wine or the prefix is unusable, 3 when the
expected line is missing.
"""

import argparse
import contextlib
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from wine_refusal import refused_alone

READY_MARK = ".ostrana-prefix-ready"
BITS = {"win32": 32, "win64": 64}


def fail(message, code=2):
    print(f"wine_env: {message}", file=sys.stderr, flush=True)
    sys.exit(code)


def wine_environment(prefix, arch):
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    env["WINEARCH"] = arch
    env["WINEDEBUG"] = "-all"
    # No display here: keep wineboot from offering to install its browser and .NET parts.
    env["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
    env.pop("DISPLAY", None)
    return env


def need_tool(name):
    path = shutil.which(name)
    if not path:
        fail(f"'{name}' not found: install wine, wine32 and wine64 (scripts/install-deps.sh --all)")
    return path


def prefix_arch(prefix):
    """The flavour a finished prefix was made for, or None."""
    try:
        with open(os.path.join(prefix, READY_MARK)) as mark:
            return mark.read().strip()
    except OSError:
        return None


def make_prefix(prefix, arch, env):
    if prefix_arch(prefix) == arch:
        return
    if os.path.exists(prefix):
        shutil.rmtree(prefix)  # half-made by an interrupted run, or of the other flavour
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    started = time.monotonic()
    boot = subprocess.run([need_tool("wineboot"), "-i"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The registry is on disk once the prefix's wineserver has gone.
    subprocess.run([need_tool("wineserver"), "-w"], env=env, stdin=subprocess.DEVNULL)
    if boot.returncode != 0 or not os.path.isfile(os.path.join(prefix, "system.reg")):
        sys.stderr.write(boot.stdout.decode(errors="replace"))
        fail(f"wineboot could not make the prefix {prefix} (exit {boot.returncode})")
    with open(os.path.join(prefix, READY_MARK), "w") as mark:
        mark.write(arch + "\n")
    print(f"wine_env: made the {BITS[arch]}-bit prefix {prefix} in {time.monotonic() - started:.1f} s",
          flush=True)


def server_socket_present(prefix):
    st = os.stat(prefix)
    name = f"server-{st.st_dev:x}-{st.st_ino:x}"
    patterns = [f"/tmp/.wine-{os.getuid()}/{name}/socket", f"/tmp/*/{name}/socket"]
    return any(glob.glob(p) for p in patterns)


@contextlib.contextmanager
def prefix_lock(prefix):
    with open(prefix.rstrip("/") + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def wineserver(prefix, env):
    """A persistent wineserver for the prefix, ended on leaving.

    Started in the foreground (-f) as our child: it stays in our session and never
    becomes a session leader, so it cannot take a pty COM device as its controlling
    terminal; its stderr goes to a file in case it complains anyway."""
    server = need_tool("wineserver")
    log_path = prefix.rstrip("/") + ".wineserver.log"
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([server, "-f", "-p"], env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 15
        while not server_socket_present(prefix):
            if proc.poll() is not None:
                fail(f"the wineserver ended at once (exit {proc.returncode}); see {log_path}")
            if time.monotonic() > deadline:
                fail(f"the wineserver did not come up within 15 s; see {log_path}")
            time.sleep(0.02)
        # The first program of a session starts Wine's services, which stay with the
        # persistent server and inherit that program's stdout and stderr: start them
        # here, on the log, so they hold no pipe that a caller reads to its end.
        with open(log_path, "ab") as log:
            subprocess.run([need_tool("wine"), "cmd.exe", "/c", "exit"], env=env,
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120)
        yield
    finally:
        subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(command, env, expect_line, bits):
    if expect_line is None:
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
    for attempt in (1, 2):
        proc = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        text = proc.stdout.decode(errors="replace")
        sys.stdout.write(text)
        sys.stdout.flush()
        if proc.returncode == 0 or attempt == 2 or not refused_alone(text):
            break
        print("wine_env: Wine could not start the test's program at all (it printed nothing else); "
              "the test runs once more", file=sys.stderr, flush=True)
    if proc.returncode != 0:
        return proc.returncode
    pattern = re.compile(expect_line)
    if not any(pattern.search(line.rstrip("\r")) for line in text.split("\n")):
        print(f"wine_env: no output line matches {expect_line!r}: the program did not run "
              f"as a {bits}-bit Windows program", file=sys.stderr, flush=True)
        return 3
    return 0


def end_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # leave through the finally blocks: the server is ended


def main():
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, end_on_signal)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", required=True, help="the Wine prefix directory")
    parser.add_argument("--arch", choices=sorted(BITS), default="win32",
                        help="the prefix's flavour (WINEARCH), win32 by default")
    parser.add_argument("--expect-line", help="a regular expression one output line must match")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    prefix = os.path.abspath(args.prefix)
    env = wine_environment(prefix, args.arch)
    need_tool("wine")
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with prefix_lock(prefix):
        make_prefix(prefix, args.arch, env)
        with wineserver(prefix, env):
            code = run(command, env, args.expect_line, BITS[args.arch])
    sys.exit(code)


if __name__ == "__main__":
    main()
