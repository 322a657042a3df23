#!/usr/bin/env python3
"""A whole update by the Windows command-line host under Wine, into the simulator.

    cli_wine.py --exe ostrana.exe [--dll Z:\\...\\ostrana.dll] --sim ostrana-sim
                --loader L.hex --firmware F.hex [--com N] [--bits 32|64]

Needs WINEPREFIX (run it through wine_env.py). The simulator serves a pty linked as
$WINEPREFIX/dosdevices/com<N>; ostrana.exe flashes COM N with the DLL given (without --dll,
the one it finds itself: beside it). Passes when ostrana.exe is a program of the width
--bits names, the host reports state 5 / result 1 and the simulator's flash holds exactly
the firmware image's blocks.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "imagetool"))
import ostrana_image  # noqa: E402
from pe_width import pe_bits  # noqa: E402


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def cells_of_blocks(blocks):
    cells = {}
    for address, data in blocks:
        for i, b in enumerate(data):
            cells[(address + i // 2, i % 2)] = b
    return cells


def cells_of_dump(text):
    cells = {}
    for line in text.split("\n"):
        if line.strip():
            address, data = line.split()
            for i, b in enumerate(bytes.fromhex(data)):
                cells[(int(address, 16) + i // 2, i % 2)] = b
    return cells


def main():
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--sim", "--loader", "--firmware"):
        parser.add_argument(name, required=True)
    parser.add_argument("--dll", help="the DLL's path as Wine sees it (default: the program finds it)")
    parser.add_argument("--com", type=int, default=5)
    parser.add_argument("--bits", type=int, choices=(32, 64), help="the width ostrana.exe must have")
    parser.add_argument("--wine", default="wine")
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

    link = os.path.join(prefix, "dosdevices", f"com{args.com}")
    with tempfile.TemporaryDirectory() as tmp:
        flash_out = os.path.join(tmp, "flash.txt")
        sim = subprocess.Popen([args.sim, "--pty", "--link", link, "--flash-out", flash_out],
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
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        return 1
    print(f"cli under Wine: firmware flashed ({bits}-bit, {len(expected)} bytes in {len(blocks)} blocks, "
          f"{seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
