#!/usr/bin/env python3
"""Runs unload_check.exe under Wine with COM N linked to a pty whose far end takes every byte
and answers nothing.

    unload_wine.py --exe unload_check.exe --dll Z:\\...\\ostrana.dll --loader IMAGE [--com N]

Needs WINEPREFIX (run it through wine_env.py).
"""

import argparse
import os
import select
import subprocess
import sys
import threading


def drain(master, stop):
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                os.read(master, 65536)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True, help="the DLL's path as Wine sees it")
    parser.add_argument("--loader", required=True, help="a loader image, as Wine sees it")
    parser.add_argument("--com", type=int, default=8)
    args = parser.parse_args()
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("unload_wine: WINEPREFIX is not set (run through wine_env.py)")
    link = os.path.join(prefix, "dosdevices", f"com{args.com}")
    master, slave = os.openpty()
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.ttyname(slave), link)
    stop = threading.Event()
    reader = threading.Thread(target=drain, args=(master, stop), daemon=True)
    reader.start()
    try:
        run = subprocess.run(["wine", args.exe, args.dll, str(args.com), args.loader],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=240)
    finally:
        stop.set()
        reader.join(5)
        os.remove(link)
        os.close(slave)
        os.close(master)
    sys.stdout.write(run.stdout.decode(errors="replace").replace("\r\n", "\n"))
    if run.returncode != 0:
        print(f"unload under Wine: failed (exit code {run.returncode})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
