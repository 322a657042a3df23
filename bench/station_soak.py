#!/usr/bin/python3
"""Soak run of the station: 8 simulated ports, 25 rounds of "start all" (200 updates) through its HTTP
API, beside 25 runs of `ostrana flash -p 2,...,9` on the same 8 simulators, the two taking turns round
by round so that the machine's drift falls on both. Prints the wall time of each side, their ratio (goal
at most 1.05) and the station's resident memory over the run (goal: flat). A third side runs what the
station runs per port, a traced `ostrana flash --json` each, without the station: the trace's share.

    cmake --build --preset linux -j 4 && /usr/bin/python3 bench/station_soak.py [--rounds 25]

The simulators are unpaced, so an update takes about 3.5 s of the protocol's own waits; a round of the
station ends when its state (GET /api/state, polled every 10 ms) shows every port ended.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "python", "station"))

# COM2 to COM9: the ports the library opens by number, so the station and `ostrana flash -p` name
# them alike. (The tests keep to COM5 and up because Wine points COM1-COM4 back at /dev/ttyS*; this
# bench runs natively, in a private OSTRANA_COM_DIR.)
COMS = list(range(2, 10))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "linux"), help="the build folder")
    parser.add_argument("--rounds", type=int, default=25)
    args = parser.parse_args(argv)
    built = {"OSTRANA_SIM": "tools/sim/ostrana-sim", "OSTRANA_CLI": "tools/cli/ostrana",
             "OSTRANA_LIBRARY": "src/libostrana.so"}
    for variable, relative in built.items():
        os.environ.setdefault(variable, os.path.join(args.build, relative))
    from station_harness import StationHarness, wait_for

    h = StationHarness(prefix="ostrana-soak-")
    try:
        for com in COMS:
            h.add_sim(com)
        ports = [str(c) for c in COMS]
        h.start("--ports", ",".join(ports))
        tiles = wait_for("a tile for each of the %d ports" % len(COMS),
                         lambda: len([t for t in h.api("/api/state")["ports"] if t["present"]]) == len(COMS), 20)
        answer = h.api("/api/images", {"loader": "loader.hex", "firmware": "firmware.hex"})
        if not answer.get("ok"):
            raise SystemExit("the station refused the images: %r" % answer)
        loader, firmware = (os.path.join(h.images, n) for n in ("loader.hex", "firmware.hex"))
        cli = [h.cli, "flash", "-q", "-p", ",".join(ports), loader, firmware]
        # What the station runs, without the station: one traced `flash --json` per port.
        traced = [[h.cli, "flash", "--json", "-p", p, "--trace", os.path.join(h.dir, "soak%s.trace" % p), loader,
                   firmware] for p in ports]
        station_s, cli_s, traced_s, rss_kib = [], [], [], [h.station_rss_kib()]
        failures = 0
        for n in range(args.rounds):
            began = time.monotonic()
            h.api("/api/start", {})

            def round_over():
                tiles = h.api("/api/state")["ports"]
                return all(t["result"] is not None and not t["running"] for t in tiles) and tiles

            # The previous round's results stand until the new updates start: wait for them to.
            if n:
                wait_for("round %d to start" % n, lambda: all(t["running"] or t["row_id"] != last.get(t["port"])
                                                              for t in h.api("/api/state")["ports"]), 30, 0.01)
            tiles = wait_for("round %d to end" % n, round_over, 120, 0.01)
            station_s.append(time.monotonic() - began)
            failures += sum(1 for t in tiles if not t["ok"]) + len(COMS) - len(tiles)
            last = {t["port"]: t["row_id"] for t in tiles}
            rss_kib.append(h.station_rss_kib())

            began = time.monotonic()
            r = subprocess.run(cli, env=h.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            cli_s.append(time.monotonic() - began)
            failures += r.returncode != 0

            began = time.monotonic()
            children = [subprocess.Popen(argv, env=h.env, stdout=subprocess.DEVNULL) for argv in traced]
            failures += sum(1 for c in children if c.wait() != 0)
            traced_s.append(time.monotonic() - began)
            print("round %2d: station %.3f s, flash -p %.3f s, 8 traced flash %.3f s, station RSS %d KiB"
                  % (n + 1, station_s[-1], cli_s[-1], traced_s[-1], rss_kib[-1]), flush=True)
        counters = h.api("/api/state")["counters"]
    finally:
        h.close()

    ratio = sum(station_s) / sum(cli_s)
    half = len(rss_kib) // 2
    growth = statistics.mean(rss_kib[half:]) - statistics.mean(rss_kib[1:half + 1])
    print()
    print("updates: %d through the station (its counters: %d passed, %d failed), %d through ostrana flash -p;"
          " failures %d" % (len(station_s) * len(COMS), counters["passed"], counters["failed"],
                            len(cli_s) * len(COMS), failures))
    print("wall time: station %.1f s, ostrana flash -p %.1f s, ratio %.3f (goal <= 1.05: %s)"
          % (sum(station_s), sum(cli_s), ratio, "met" if ratio <= 1.05 else "missed"))
    print("median round: station %.3f s, ostrana flash -p %.3f s" % (statistics.median(station_s),
                                                                     statistics.median(cli_s)))
    print("what the station runs, alone (8 x ostrana flash --json --trace): %.1f s; the station over it %.3fx"
          % (sum(traced_s), sum(station_s) / sum(traced_s)))
    print("station RSS: %d KiB at start, %d KiB after round 1, %d KiB at the end, max %d KiB; "
          "second half minus first half %+.0f KiB" % (rss_kib[0], rss_kib[1], rss_kib[-1], max(rss_kib), growth))
    whole = failures == 0 and counters["passed"] == len(station_s) * len(COMS)
    return 0 if ratio <= 1.05 and whole else 3


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
