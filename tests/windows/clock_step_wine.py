#!/usr/bin/env python3
"""Runs clock_step_check.exe under Wine once for each wall-clock step, with COM N linked to a pty
whose far end echoes every byte, and measures on this side the pause between the echoed "A" and
the first loader byte: 1000 ms whatever the wall clock the DLL sees does.

    clock_step_wine.py --exe clock_step_check.exe --dll Z:\\...\\ostrana.dll --loader IMAGE
        [--com N] [--steps -20,20] [--bits 32|64]

Needs WINEPREFIX (run it through wine_env.py).
"""

import argparse
import os
import select
import subprocess
import sys
import time

from wine_pty import linked_pty

PAUSE_S = 1.0
# Loose bounds: the pause is at least 1000 ms of the monotonic clock; a step of 20 s either way
# would make it about 0.3 s or about 21 s with a clock that follows the wall clock.
LOWEST_S, HIGHEST_S = 0.9, 3.0


def echo_and_time(master, stop, seen):
    """Echoes every byte; records when the "A" came and when the next byte did."""
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.02)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        now = time.monotonic()
        os.write(master, data)
        for i, b in enumerate(data):
            if "a" not in seen:
                if b == 0x41:
                    seen["a"] = now
                    if i + 1 < len(data):
                        seen["next"] = now
            elif "next" not in seen:
                seen["next"] = now


def run_step(args, step):
    seen = {}
    with linked_pty(os.environ["WINEPREFIX"], args.com, echo_and_time, seen):
        run = subprocess.run(["wine", args.exe, args.dll, str(args.com), args.loader, str(step)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=120)
    out = run.stdout.decode(errors="replace").replace("\r\n", "\n")
    sys.stdout.write(out)
    if run.returncode != 0 or f"clock step: {step} s applied ({args.bits}-bit" not in out:
        print(f"step {step:+d} s: FAILED (exit code {run.returncode}, or the step was not applied)")
        return False
    if "a" not in seen or "next" not in seen:
        print(f"step {step:+d} s: FAILED (no \"A\", or nothing after it, on the line)")
        return False
    pause = seen["next"] - seen["a"]
    ok = LOWEST_S <= pause <= HIGHEST_S
    print(f"step {step:+d} s: pause after the echoed \"A\" {pause * 1000:.0f} ms: {'ok' if ok else 'FAILED'}")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True, help="the DLL's path as Wine sees it")
    parser.add_argument("--loader", required=True, help="a loader image, as Wine sees it")
    parser.add_argument("--com", type=int, default=9)
    parser.add_argument("--steps", default="-20,20")
    parser.add_argument("--bits", type=int, default=32)
    args = parser.parse_args()
    if not os.environ.get("WINEPREFIX"):
        sys.exit("clock_step_wine: WINEPREFIX is not set (run through wine_env.py)")
    results = [run_step(args, int(s)) for s in args.steps.split(",")]
    if not all(results):
        return 1
    print(f"clock step: pause unchanged ({args.bits}-bit)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
