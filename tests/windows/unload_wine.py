#!/usr/bin/env python3
"""Runs unload_check.exe under Wine with COM N linked to a pty whose far end takes every byte
and answers nothing.

    unload_wine.py --exe unload_check.exe --dll Z:\\...\\ostrana.dll --loader IMAGE [--com N]
        [--exit-during exercise|update]
    unload_wine.py --exe stuck_driver_check.exe --fault read|write ... [--exit-during update]

With --exit-during the program returns from main while the activity runs; the process must end
within a few seconds of that. With --fault the program makes the DLL's driver keep its cancelled
requests (stuck_driver_check.c).

Needs WINEPREFIX (run it through wine_env.py).
"""

import argparse
import os
import subprocess
import sys
import time

from wine_pty import linked_pty

EXIT_LIMIT_S = 5.0  # about 2 s is the aim; Wine's own teardown adds to it on a busy machine


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True, help="the DLL's path as Wine sees it")
    parser.add_argument("--loader", required=True, help="a loader image, as Wine sees it")
    parser.add_argument("--com", type=int, default=8)
    parser.add_argument("--exit-during", choices=["exercise", "update"])
    parser.add_argument("--fault", choices=["read", "write"], help="the driver keeps its reads or its writes")
    args = parser.parse_args()
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("unload_wine: WINEPREFIX is not set (run through wine_env.py)")
    with linked_pty(prefix, args.com):
        if args.exit_during:
            return exit_during(args)
        try:
            run = subprocess.run(["wine", args.exe, args.dll, str(args.com), args.loader] + fault_args(args),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=240)
        except subprocess.TimeoutExpired as hung:
            sys.stdout.write((hung.stdout or b"").decode(errors="replace").replace("\r\n", "\n"))
            print("unload under Wine: failed (no end within 240 s)")
            return 1
    sys.stdout.write(run.stdout.decode(errors="replace").replace("\r\n", "\n"))
    if run.returncode != 0:
        print(f"unload under Wine: failed (exit code {run.returncode})")
        return 1
    return 0


def fault_args(args):
    return [args.fault] if args.fault else []


def exit_during(args):
    # stuck_driver_check starts an update; unload_check is told which activity
    activity = [] if args.fault else [args.exit_during]
    proc = subprocess.Popen(["wine", args.exe, "--exit-during"] + activity + [args.dll, str(args.com), args.loader]
                            + fault_args(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    returned = None
    lines = []
    deadline = time.monotonic() + 60
    for raw in proc.stdout:
        line = raw.decode(errors="replace").rstrip("\r\n")
        lines.append(line)
        if line == "returning from main":
            returned = time.monotonic()
            deadline = returned + 20
            break
    try:
        proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        print("\n".join(lines))
        print(f"process exit during the {args.exit_during}: failed (still running 20 s after main returned)")
        return 1
    ended = time.monotonic()
    lines += [l.decode(errors="replace").rstrip("\r\n") for l in proc.stdout]
    print("\n".join(lines))
    if returned is None or proc.returncode != 0:
        print(f"process exit during the {args.exit_during}: failed (exit code {proc.returncode})")
        return 1
    took = ended - returned
    if took > EXIT_LIMIT_S:
        print(f"process exit during the {args.exit_during}: failed (ended {took:.1f} s after main returned)")
        return 1
    print(f"process exit during the {args.exit_during}: ok (ended {took:.1f} s after main returned)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
