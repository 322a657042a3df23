"""The station's page in headless Chromium against four simulated controllers.

Two controllers pass, one refuses the erase of a sector and one is unplugged in the middle of its update
(the simulator closes the line and removes its link when the first write-data command arrives). The page
is driven as an operator would: choose the images, start all, watch; everything asserted is read from the
page (tiles, counters, history) or fetched by the browser through the page's own links (trace, CSV).
The words the tiles must show are taken from the command-line host itself, run on twin simulators with
the same faults. Screenshots of the page at work and after the failures are written to
$OSTRANA_SCREENSHOTS (default: a temporary folder, printed).
"""

import csv
import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_harness import StationHarness, wait_for  # noqa: E402

PASSING = (5, 6)
FAILING = 7  # refuses the erase of sector C
UNPLUGGED = 8  # gone at the first write-data command
FAULTS = {FAILING: ("--refuse-erase", "C"), UNPLUGGED: ("--die-at-cmd", "WD")}
TWINS = {FAILING: 9, UNPLUGGED: 10}  # the same faults, flashed by the CLI alone (by link) for its words
CSV_COLUMNS = ["id", "station", "started_at", "ended_at", "port", "adapter_serial", "loader_file",
               "loader_sha256", "firmware_file", "firmware_sha256", "loader_s", "identify_s", "erase_s",
               "program_s", "status", "state", "result", "exit_code", "failure", "message", "advice",
               "stopped", "trace"]
FAILURE_WORDS = {"line gone", "watchdog", "erase ended early", "block refused", "bad echo", "no echo", "port",
                 "image", "stopped", "other"}

# The page's text and geometry, read in one script so that a tile is seen as one moment.
TILES_JS = """
return Array.from(document.querySelectorAll('[data-testid=tile]')).map(function (t) {
  function text(id) { var e = t.querySelector('[data-testid=' + id + ']'); return e ? e.textContent.trim() : null; }
  var bar = t.querySelector('[data-testid=progress]');
  var link = t.querySelector('a[data-testid=trace-link]');
  return {port: t.dataset.port, status: t.dataset.status, phase: text('phase'), elapsed: text('elapsed'),
          progress: bar ? Number(bar.value) : null, result: text('result'), advice: text('advice'),
          trace: link ? link.href : null};
});
"""
FETCH_JS = """
var done = arguments[arguments.length - 1];
fetch(arguments[0], {credentials: 'same-origin'})
  .then(function (r) { return r.text().then(function (t) { done({status: r.status, text: t}); }); })
  .catch(function (e) { done({status: 0, text: String(e)}); });
"""
# Visible controls narrower or lower than a fingertip (a checkbox by the label around it), and visible
# elements that stick out of the viewport's width or out of their tile.
TOUCH_JS = """
var controls = Array.from(document.querySelectorAll('button, input, select, a[href]')).map(function (c) {
  return c.type === 'checkbox' && c.closest('label') ? c.closest('label') : c;
});
return controls.filter(function (b) {
  var r = b.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && (r.width < 44 || r.height < 44);
}).map(function (b) {
  var r = b.getBoundingClientRect();
  return b.outerHTML.slice(0, 80) + ' ' + r.width + 'x' + r.height;
});
"""
OVERFLOW_JS = """
var out = [], width = document.documentElement.clientWidth;
if (document.documentElement.scrollWidth > width) out.push('page scrolls sideways: ' + document.documentElement.scrollWidth);
document.querySelectorAll('body *').forEach(function (e) {
  var r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') return;
  if (r.right > width + 0.5 || r.left < -0.5) out.push('outside the page: ' + e.outerHTML.slice(0, 80));
  var tile = e.closest('[data-testid=tile]');
  if (tile && tile !== e) {
    var t = tile.getBoundingClientRect();
    if (r.right > t.right + 0.5 || r.left < t.left - 0.5 || r.bottom > t.bottom + 0.5)
      out.push('outside its tile: ' + e.outerHTML.slice(0, 80));
  }
});
return out;
"""


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def screenshot_dir():
    path = os.environ.get("OSTRANA_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "ostrana-station-shots")
    os.makedirs(path, exist_ok=True)
    return path


class StationPage(unittest.TestCase):
    """One run of the page from the choice of the images to the export; the tests read what it saw."""

    @classmethod
    def setUpClass(cls):
        cls.h = StationHarness()
        cls.shots = screenshot_dir()
        try:
            cls.drive()
        except BaseException:
            cls.save_shot("station-error.png")
            log = cls.h.station_log()
            cls.h.close()
            raise AssertionError("the station run failed; its output:\n" + log)

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    @classmethod
    def save_shot(cls, name):
        if cls.h.driver is not None:
            path = os.path.join(cls.shots, name)
            cls.h.driver.save_screenshot(path)
            print("screenshot: %s" % path, file=sys.stderr)

    @classmethod
    def tiles(cls):
        return {t["port"]: t for t in cls.h.driver.execute_script(TILES_JS)}

    @classmethod
    def fetch(cls, url):
        return cls.h.driver.execute_async_script(FETCH_JS, url)

    @classmethod
    def drive(cls):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select

        h = cls.h
        for com in PASSING:
            h.add_sim(com)
        for com, fault in FAULTS.items():
            h.add_sim(com, *fault)
            h.add_sim(TWINS[com], *fault)
        loader = os.path.join(h.images, "loader.hex")
        firmware = os.path.join(h.images, "firmware.hex")
        # The CLI's own words for the two faults, while the station starts; with a trace, as the station
        # runs it (an update whose line goes away during a trace ends "stopped").
        twins = {com: subprocess.Popen([h.cli, "flash", "--json", "-p", h.sims[twin].link,
                                        "--trace", os.path.join(h.dir, "twin%d.trace" % twin), loader, firmware],
                                       stdout=subprocess.PIPE, env=h.env, text=True)
                 for com, twin in TWINS.items()}
        h.start("--ports", ",".join(str(p) for p in PASSING + (FAILING, UNPLUGGED)))
        d = h.start_browser()
        d.get(h.url)
        find = lambda testid: d.find_element(By.CSS_SELECTOR, "[data-testid=%s]" % testid)  # noqa: E731

        cls.ports = [str(p) for p in PASSING + (FAILING, UNPLUGGED)]
        wait_for("four tiles", lambda: sorted(cls.tiles()) == sorted(cls.ports), 20)
        cls.idle_tiles = cls.tiles()
        Select(find("image-loader")).select_by_visible_text("loader.hex")
        Select(find("image-firmware")).select_by_visible_text("firmware.hex")
        find("use-images").click()
        cls.hashes = (sha256_of(loader), sha256_of(firmware))
        cls.image_info = wait_for("the images' SHA-256 on the page",
                                  lambda: all(x in find("image-info").text for x in cls.hashes) and find(
                                      "image-info").text, 20)
        cls.touch_idle = d.execute_script(TOUCH_JS)

        find("start-all").click()
        # Watch the tiles until every update ended; keep what they showed, take the picture at work.
        cls.seen = {p: [] for p in cls.ports}
        cls.overflow_at_work = cls.touch_at_work = None
        at_work = False
        deadline = time.monotonic() + 60
        while True:
            tiles = cls.tiles()
            for p in cls.ports:
                cls.seen[p].append(tiles[p])
            # At work: the refused erase already red while the passing two still program.
            if not at_work and tiles[str(FAILING)]["status"] == "failed" and all(
                    tiles[str(p)]["status"] == "running" for p in PASSING):
                cls.overflow_at_work = d.execute_script(OVERFLOW_JS)
                cls.touch_at_work = d.execute_script(TOUCH_JS)
                cls.save_shot("station-working.png")
                at_work = True
            ended = [p for p in cls.ports if tiles[p]["status"] not in ("idle", "running")
                     and tiles[p]["result"] and any(s["status"] == "running" for s in cls.seen[p])]
            if len(ended) == len(cls.ports):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the updates did not all end within 60 s: %r" % tiles)
            time.sleep(0.05)
        cls.at_work = at_work
        cls.final = cls.tiles()
        cls.counters = wait_for("the counters at passed 2, failed 2",
                                lambda: (find("passed").text.strip(), find("failed").text.strip()) == ("2", "2")
                                and (find("passed").text.strip(), find("failed").text.strip()), 10)
        cls.per_hour = find("per-hour").text.strip()
        cls.history_rows = wait_for(
            "four history rows",
            lambda: len(d.find_elements(By.CSS_SELECTOR, "[data-testid=history] tr[data-testid=history-row]")) == 4
            and [r.text for r in d.find_elements(By.CSS_SELECTOR, "tr[data-testid=history-row]")], 10)
        cls.overflow_after = d.execute_script(OVERFLOW_JS)
        cls.touch_after = d.execute_script(TOUCH_JS)
        cls.save_shot("station-failure.png")

        cls.trace = cls.fetch(cls.final[str(FAILING)]["trace"]) if cls.final[str(FAILING)]["trace"] else None
        cls.csv_href = find("export-csv").get_attribute("href")
        cls.csv = cls.fetch(cls.csv_href)

        Select(find("history-status")).select_by_value("failed")
        find("history-apply").click()
        cls.failed_rows = wait_for(
            "two history rows when filtered on failed",
            lambda: len(d.find_elements(By.CSS_SELECTOR, "tr[data-testid=history-row]")) == 2
            and [r.text for r in d.find_elements(By.CSS_SELECTOR, "tr[data-testid=history-row]")], 10)

        cls.cli_words = {}
        for com, proc in twins.items():
            out, _ = proc.communicate(timeout=60)
            cls.cli_words[com] = next(e for e in map(json.loads, out.splitlines()) if e["event"] == "result")

    # -- tiles -----------------------------------------------------------------------------------------
    def test_four_tiles_start_idle(self):
        self.assertEqual(sorted(self.idle_tiles), sorted(self.ports))
        for p, tile in self.idle_tiles.items():
            self.assertEqual(tile["status"], "idle", tile)

    def test_images_shown_with_size_blocks_and_sha256(self):
        checked = subprocess.run([self.h.cli, "check", "--json", os.path.join(self.h.images, "loader.hex"),
                                  os.path.join(self.h.images, "firmware.hex")],
                                 capture_output=True, text=True, env=self.h.env, check=True)
        images = [e for e in map(json.loads, checked.stdout.splitlines()) if e["event"] == "image"]
        lines = self.image_info.splitlines()
        self.assertEqual(len(lines), 2, self.image_info)
        for image, line, sha in zip(images, lines, self.hashes):
            self.assertIn(os.path.basename(image["file"]), line)
            self.assertIn("%d bytes" % os.path.getsize(image["file"]), line)
            self.assertIn("%d blocks" % image["block_count"], line)
            self.assertIn(sha, line)

    def test_progress_moves_while_running(self):
        # The CLI reports progress in steps (unpaced: the loader 0, 2, 89, 100 within a second, the
        # program 0 then 99): a passing tile stands long enough at three values at least, the
        # failing ones at two; the short phases (identify, erase) may fall between two states.
        for p in self.ports:
            bars = [s["progress"] for s in self.seen[p] if s["status"] == "running" and s["progress"] is not None]
            least = 3 if int(p) in PASSING else 2
            self.assertGreaterEqual(len(set(bars)), least, "port %s progress seen: %r" % (p, bars))
        for p in PASSING:
            phases = {s["phase"] for s in self.seen[str(p)] if s["status"] == "running"}
            self.assertGreaterEqual(len(phases), 2, "port %s phases seen: %r" % (p, phases))
        self.assertTrue(self.at_work, "never saw the failed tile beside the passing two still running")

    def test_two_pass(self):
        for p in PASSING:
            tile = self.final[str(p)]
            self.assertEqual(tile["status"], "passed", tile)
            self.assertIn("update complete", tile["result"])
            self.assertRegex(tile["elapsed"], r"^\d+:\d\d$")
            self.assertFalse(tile["trace"], "a passed update has no trace link")

    def test_the_failing_one_shows_the_clis_words_advice_and_trace(self):
        tile, cli = self.final[str(FAILING)], self.cli_words[FAILING]
        self.assertEqual(tile["status"], "failed", tile)
        self.assertEqual(cli["exit_code"], 6, cli)
        self.assertIn(cli["message"], tile["result"])
        self.assertTrue(cli["advice"])
        self.assertIn(cli["advice"], tile["advice"])
        self.assertIsNotNone(self.trace, "no trace link on the failed tile")
        self.assertEqual(self.trace["status"], 200, self.trace["text"][:200])
        lines = self.trace["text"].splitlines()
        self.assertTrue(lines and lines[0].startswith("# ostrana wire trace of"), lines[:2])
        self.assertTrue(any(" > " in l for l in lines) and any(" < " in l for l in lines), lines[:5])

    def test_the_unplugged_one_failed_with_the_line_gone(self):
        tile, cli = self.final[str(UNPLUGGED)], self.cli_words[UNPLUGGED]
        self.assertIn("line went away", cli["message"])
        self.assertEqual(tile["status"], "failed", tile)  # gone, but keeps its result
        self.assertIn(cli["message"], tile["result"])
        self.assertIn(cli["advice"], tile["advice"])

    # -- counters, history, export ---------------------------------------------------------------------
    def test_counters(self):
        self.assertEqual(self.counters, ("2", "2"))
        self.assertTrue(self.per_hour and self.per_hour[0].isdigit(), self.per_hour)

    def test_history_rows_and_filter(self):
        self.assertEqual(len(self.history_rows), 4)
        self.assertEqual(len(self.failed_rows), 2)
        for p in (FAILING, UNPLUGGED):
            self.assertTrue(any(str(p) in row for row in self.failed_rows), (p, self.failed_rows))

    def test_csv_export(self):
        self.assertEqual(self.csv["status"], 200, self.csv["text"][:200])
        rows = list(csv.reader(io.StringIO(self.csv["text"])))
        self.assertEqual(rows[0], CSV_COLUMNS)
        by_port = {}
        for values in rows[1:]:
            row = dict(zip(CSV_COLUMNS, values))
            by_port[row["port"]] = row
        self.assertEqual(len(rows) - 1, 4, rows)
        self.assertEqual(sorted(by_port), sorted(self.ports))
        for p, row in by_port.items():
            self.assertEqual((row["loader_sha256"], row["firmware_sha256"]), self.hashes, row)
            self.assertEqual(row["station"], "test-station")
            self.assertEqual((row["loader_file"], row["firmware_file"]), ("loader.hex", "firmware.hex"), row)
            self.assertTrue(row["started_at"] and row["ended_at"], row)
        for p in PASSING:
            self.assertEqual((by_port[str(p)]["status"], by_port[str(p)]["exit_code"]), ("passed", "0"))
            self.assertEqual(by_port[str(p)]["failure"], "")
        failing, unplugged = by_port[str(FAILING)], by_port[str(UNPLUGGED)]
        self.assertEqual((failing["status"], failing["exit_code"]), ("failed", "6"), failing)
        self.assertIn(failing["failure"], FAILURE_WORDS - {"line gone"}, failing)
        self.assertEqual(failing["advice"], self.cli_words[FAILING]["advice"])
        self.assertEqual((unplugged["status"], unplugged["failure"]), ("failed", "line gone"), unplugged)
        self.assertEqual(unplugged["exit_code"], str(self.cli_words[UNPLUGGED]["exit_code"]))

    # -- 1366 x 768 and touch --------------------------------------------------------------------------
    def test_controls_take_a_fingertip(self):
        self.assertEqual(self.touch_idle, [])
        self.assertEqual(self.touch_at_work, [])
        self.assertEqual(self.touch_after, [])

    def test_nothing_overflows_at_1366_by_768(self):
        self.assertEqual(self.overflow_at_work, [])
        self.assertEqual(self.overflow_after, [])
        size = self.h.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        self.assertEqual(size, [1366, 768])


if __name__ == "__main__":
    unittest.main()
