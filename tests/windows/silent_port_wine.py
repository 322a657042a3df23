#!/usr/bin/env python3
"""Runs a command under Wine with COM N linked to a pty whose far end takes every byte and
answers nothing (a controller that is off).

    silent_port_wine.py --com N -- COMMAND [ARG...]

Needs WINEPREFIX (run it through wine_env.py). Exit status: COMMAND's.
"""

import argparse
import os
import subprocess
import sys

from wine_pty import linked_pty


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--com", type=int, required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    prefix = os.environ.get("WINEPREFIX")
    if not prefix or not command:
        sys.exit("silent_port_wine: WINEPREFIX is not set (run through wine_env.py), or no command")
    with linked_pty(prefix, args.com):
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=240)
    sys.stdout.write(run.stdout.decode(errors="replace").replace("\r\n", "\n"))
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
