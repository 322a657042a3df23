#!/usr/bin/env python3
"""Runs com_check.exe under Wine against an echoing pty far end on COM N.

    com_port_wine.py --exe com_check.exe --dll Z:\\...\\ostrana.dll [--com N]

Needs WINEPREFIX (run it through wine_env.py). Links $WINEPREFIX/dosdevices/com<N> to a
pty slave, echoes every byte the program sends, notes the line settings under which each
byte arrived, and closes the pty after "HANGUP!". Then checks that every "@<speed>@" tag
arrived at that speed, 8N1 without flow control.
"""

import argparse
import os
import re
import select
import subprocess
import sys
import termios
import threading

MARKER = b"HANGUP!"
SPEEDS = {getattr(termios, f"B{s}"): s for s in (9600, 19200, 38400, 57600, 115200)}


class EchoPeer(threading.Thread):
    def __init__(self, master):
        super().__init__(daemon=True)
        self.master = master
        self.stream = bytearray()
        self.settings = []  # (speed, cflag, iflag) under which each byte of stream arrived
        self.hung_up = False
        self.stop = False

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                continue  # no opener on the slave side yet
            attrs = termios.tcgetattr(self.master)  # a pty master reports its slave's settings
            self.settings.extend([(SPEEDS.get(attrs[5], attrs[5]), attrs[2], attrs[0])] * len(chunk))
            self.stream += chunk
            os.write(self.master, chunk)
            if MARKER in self.stream[-(len(MARKER) + len(chunk)):]:
                os.close(self.master)
                self.hung_up = True
                return


def line_problems(peer):
    found = []
    tags = list(re.finditer(rb"@(\d+)@", bytes(peer.stream)))
    if len(tags) != 6:
        found.append(f"{len(tags)} speed tags arrived, expected 6")
    for tag in tags:
        speed, cflag, iflag = peer.settings[tag.start()]
        want = int(tag.group(1))
        if speed != want:
            found.append(f"tag {tag.group(0).decode()} arrived at {speed} baud")
        if cflag & termios.CSIZE != termios.CS8 or cflag & (termios.PARENB | termios.CSTOPB):
            found.append(f"tag {tag.group(0).decode()}: line not 8N1 (cflag {cflag:#o})")
        if cflag & termios.CRTSCTS or iflag & (termios.IXON | termios.IXOFF):
            found.append(f"tag {tag.group(0).decode()}: flow control on")
    if not peer.hung_up:
        found.append("the far end never saw HANGUP!")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True, help="the DLL's path as Wine sees it")
    parser.add_argument("--com", type=int, default=7)
    parser.add_argument("--wine", default="wine")
    args = parser.parse_args()
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("com_port_wine: WINEPREFIX is not set (run through wine_env.py)")

    devices = os.path.join(prefix, "dosdevices")
    link = os.path.join(devices, f"com{args.com}")
    missing = os.path.join(devices, f"com{args.com + 1}")
    master, slave = os.openpty()
    for path in (link, missing):
        if os.path.lexists(path):
            os.remove(path)
    os.symlink(os.ttyname(slave), link)
    peer = EchoPeer(master)
    peer.start()
    try:
        run = subprocess.run([args.wine, args.exe, args.dll, str(args.com)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=120)
    finally:
        peer.stop = True
        peer.join(5)
        os.remove(link)
        os.close(slave)
        if not peer.hung_up:
            os.close(master)
    sys.stdout.write(run.stdout.decode(errors="replace").replace("\r\n", "\n"))
    found = line_problems(peer)
    for problem in found:
        print(f"FAIL: {problem}")
    if run.returncode != 0 or found:
        print("com port under Wine: failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
