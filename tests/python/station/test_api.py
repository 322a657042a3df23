"""The station over HTTP against simulated controllers: start, stop, results in the CLI's words,
the record, the wire trace of a failure, the live events, and the automatic mode."""

import csv
import hashlib
import io
import os
import signal
import time
import unittest
import urllib.request

from station_harness import SAMPLES, StationHarness


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class StationTest(unittest.TestCase):
    def setUp(self):
        self.bench = StationHarness()
        self.addCleanup(self.bench.close)

    def history(self, **filters):
        query = "&".join("%s=%s" % kv for kv in filters.items())
        r = self.bench.get("/api/history" + ("?" + query if query else ""))
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def test_start_all_passes_on_two_ports_and_is_recorded(self):
        b = self.bench
        b.add_sim(5)
        b.add_sim(6)
        b.start("--ports", "5,6")
        self.assertEqual(sorted(t["port"] for t in b.state()["ports"]), ["5", "6"])
        # the events stream gives the state at once
        with urllib.request.urlopen(b.url + "/api/events", timeout=10) as stream:
            self.assertEqual(stream.readline().decode().strip(), "event: state")
            self.assertTrue(stream.readline().decode().startswith("data: {"))
        self.assertEqual(b.post("/api/start", {}).status, 409)  # no images yet
        chosen = b.use_samples()
        self.assertEqual(chosen["firmware"]["sha256"], sha256(os.path.join(SAMPLES, "firmware.hex")))
        r = b.post("/api/start", {})
        self.assertEqual((r.status, sorted(r.json()["started"])), (200, ["5", "6"]))
        self.assertEqual(b.post("/api/start", {"port": "5"}).status, 409)  # already flashing
        b.wait_status(5, "passed")
        state = b.wait_status(6, "passed")
        for port in ("5", "6"):
            t = b.tile(port, state)
            self.assertEqual((t["message"], t["exit_code"], t["progress"], t["trace_url"]),
                             ("update complete", 0, 100, None))
            self.assertGreater(t["phase_seconds"]["loader"], 0)
        self.assertEqual((state["counters"]["passed"], state["counters"]["failed"]), (2, 0))
        rows = self.history()
        self.assertEqual(sorted(r["port"] for r in rows), ["5", "6"])
        for row in rows:
            self.assertEqual((row["status"], row["exit_code"], row["station"], row["stopped"]),
                             ("passed", 0, "test-station", False))
            self.assertEqual(row["firmware_sha256"], sha256(os.path.join(SAMPLES, "firmware.hex")))
            self.assertIsNotNone(row["ended_at"])
            self.assertGreater(row["program_s"], 0)
        self.assertEqual(len(self.history(port="6")), 1)
        text = b.get("/api/history.csv?status=passed")
        self.assertIn("attachment", text.headers["Content-Disposition"])
        table = list(csv.reader(io.StringIO(text.body.decode())))
        self.assertEqual(table[0][:3], ["id", "station", "started_at"])
        self.assertEqual(len(table), 3)

    def test_a_failing_controller_shows_the_cli_words_advice_and_trace(self):
        b = self.bench
        b.add_sim(12, "--refuse-frame", "2")  # past COM9: flashed by its device
        b.start("--ports", os.path.join(b.com_dir, "COM12"))  # named by its link
        b.use_samples()
        self.assertEqual(b.post("/api/start", {"port": "12"}).status, 200)
        t = b.tile(12, b.wait_status(12, "failed"))
        self.assertEqual((t["result_word"], t["exit_code"], t["failure"], t["ok"]),
                         ("block refused", 7, "block refused", False))
        self.assertTrue(t["message"].startswith("phase 4 failed"), t["message"])
        self.assertIn("flash again", t["advice"])
        trace = b.get(t["trace_url"])
        self.assertEqual(trace.status, 200)
        self.assertTrue(trace.body.startswith(b"# ostrana wire trace"), trace.body[:100])
        row = self.history()[0]
        self.assertEqual((row["status"], row["failure"], row["exit_code"], row["message"]),
                         ("failed", "block refused", 7, t["message"]))
        self.assertEqual(b.get("/api/trace/%d" % (row["id"] + 100)).status, 404)
        self.assertEqual(b.state()["counters"]["failed"], 1)

    def test_a_line_gone_and_a_silent_controller_are_told_apart(self):
        b = self.bench
        b.add_sim(5, "--die-at-cmd", "EFC")  # the line closes at the erase: a pulled adapter
        b.add_sim(6, "--silent-erase", "C")  # the controller stops answering
        b.start("--ports", "5,6", "--answer-timeout", "5")
        b.use_samples()
        b.post("/api/start", {})
        gone = b.tile(5, b.wait_status(5, "failed"))
        silent = b.tile(6, b.wait_status(6, "failed"))
        self.assertEqual(gone["failure"], "line gone")
        self.assertTrue(gone["message"].startswith("the line went away during phase 3"), gone["message"])
        self.assertIn("plug the adapter back in", gone["advice"])
        self.assertEqual((silent["failure"], silent["exit_code"]), ("watchdog", 6))
        self.assertIn("for 5 s", silent["message"])
        self.assertEqual(sorted(r["failure"] for r in self.history()), ["line gone", "watchdog"])

    def test_stop_one_port_leaves_the_other_running(self):
        b = self.bench
        b.add_sim(5, "--erase-ms", "4000")
        b.add_sim(6, "--erase-ms", "4000")
        b.start("--ports", "5,6")
        b.use_samples()
        b.post("/api/start", {})
        b.wait("port 5 erasing", lambda s: b.tile(5, s)["state_word"] == "erase")
        self.assertEqual(b.post("/api/stop", {"port": "5"}).status, 200)
        state = b.wait_status(5, "stopped")
        t = b.tile(5, state)
        self.assertEqual((t["exit_code"], t["failure"], t["result_word"]), (8, "stopped", "stopped"))
        self.assertEqual(b.tile(6, state)["status"], "running")
        row = self.history(port="5")[0]
        self.assertEqual((row["status"], row["stopped"], row["failure"]), ("failed", True, "stopped"))
        self.assertEqual(b.post("/api/stop", {}).status, 200)  # stop all: the other one
        b.wait_status(6, "stopped")
        self.assertEqual(b.post("/api/stop", {"port": "9"}).status, 404)

    def test_auto_starts_a_port_when_it_appears_and_not_again_until_replugged(self):
        b = self.bench
        b.add_sim(5)
        b.start("--ports", "5,6,7", "--auto")
        b.wait("port 6 absent", lambda s: b.tile(6, s) is None or b.tile(6, s)["status"] == "absent")
        b.use_samples()  # the images chosen: the port that is there starts
        b.wait_status(5, "passed")
        b.add_sim(6)  # plugged in
        b.wait_status(6, "running", "passed")
        b.wait_status(6, "passed")
        time.sleep(2.5)  # a few polls: the passed ports stay as they are
        self.assertEqual(sorted(r["port"] for r in self.history()), ["5", "6"])
        self.assertEqual(b.tile(5)["status"], "passed")
        b.unplug(5)
        b.wait("port 5 gone", lambda s: not b.tile(5, s)["present"])
        b.add_sim(5)  # the next board
        b.wait("port 5 flashed again", lambda s: len(self.history(port="5")) == 2 and
               b.tile(5, s)["status"] == "passed")
        # off: a board that comes is left alone
        self.assertEqual(b.post("/api/auto", {"on": False}).status, 200)
        b.unplug(6)
        b.wait("port 6 gone", lambda s: not b.tile(6, s)["present"])
        b.add_sim(6)
        b.wait("port 6 back", lambda s: b.tile(6, s)["present"])
        time.sleep(2.5)
        self.assertEqual(len(self.history(port="6")), 1)
        # a new port takes the place of one that went away (a board with its own adapter)
        b.unplug(6)
        b.add_sim(7)
        state = b.wait("port 7 there", lambda s: b.tile(7, s) is not None)
        self.assertEqual(sorted(t["port"] for t in state["ports"]), ["5", "7"])
        self.assertEqual(b.tile(7, state)["status"], "idle")


    def flash_children(self):
        """The `ostrana flash` processes of this bench still running (found by its folder)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if b"flash" in argv and any(self.bench.traces.encode() in a for a in argv):
                found.append(int(pid))
        return found

    def test_a_station_killed_mid_update_stops_its_child_and_the_row_is_interrupted(self):
        b = self.bench
        b.add_sim(5, "--erase-ms", "4000")
        b.start("--ports", "5")
        b.use_samples()
        b.post("/api/start", {"port": "5"})
        b.wait("port 5 erasing", lambda s: b.tile(5, s)["state_word"] == "erase")
        self.assertEqual(len(self.flash_children()), 1)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in self.flash_children()])
        b.proc.send_signal(signal.SIGKILL)
        b.proc.wait()
        end = time.monotonic() + 20
        while self.flash_children() and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(self.flash_children(), [], "the update went on without its station")
        b.start("--ports", "5")
        row = self.history()[0]
        self.assertEqual((row["port"], row["status"]), ("5", "interrupted"))


if __name__ == "__main__":
    unittest.main()
