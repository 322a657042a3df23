"""A station on simulated controllers, for the browser test and the soak bench.

A private folder holds the COM links (OSTRANA_COM_DIR), the image folder, the record and the traces;
simulators serve COM5 and up (Wine rewrites COM1-COM4); the station runs as the operator starts it,
`python3 -m ostrana station`, and is reached on the port it prints. Headless Chromium is driven by
Selenium through Debian's chromedriver.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from simrun import Sim, required_path  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, with its aiohttp and selenium (another python3 may stand first)


def find_program(variable, name):
    """The program a setting names, else the one on PATH; fails loudly when there is none."""
    path = os.environ.get(variable) or shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        raise AssertionError("%s not found: install it (scripts/install-deps.sh, as root) or set %s to it"
                             % (name, variable))
    return path


def wait_for(what, predicate, timeout=30.0, interval=0.05):
    """predicate()'s first true value within timeout seconds; fails saying what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %.0f s for %s" % (timeout, what))
        time.sleep(interval)


class StationHarness:
    """Simulators, one station and, when asked, a browser, in one private folder; close() ends them all."""

    def __init__(self, prefix="ostrana-station-"):
        self.sim_path = required_path("OSTRANA_SIM")
        self.cli = required_path("OSTRANA_CLI")
        self.library = required_path("OSTRANA_LIBRARY")
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.com_dir = os.path.join(self.dir, "com")
        self.images = os.path.join(self.dir, "images")
        self.traces = os.path.join(self.dir, "traces")
        self.record = os.path.join(self.dir, "station.sqlite")
        for d in (self.com_dir, self.images, self.traces):
            os.mkdir(d)
        for name in ("loader.hex", "firmware.hex"):
            shutil.copy(os.path.join(ROOT, "samples", name), self.images)
        self.env = dict(os.environ, OSTRANA_COM_DIR=self.com_dir, OSTRANA_LIBRARY=self.library,
                        OSTRANA_CLI=self.cli, PYTHONPATH=os.path.join(ROOT, "python"),
                        PYTHONDONTWRITEBYTECODE="1")
        self.sims = {}
        self.station = None
        self.url = None
        self.driver = None

    # -- simulators ---------------------------------------------------------------------------------
    def add_sim(self, com, *extra):
        """ostrana-sim --pty --link COM<com>, unpaced, with any fault options."""
        sim = Sim(self.sim_path, self.com_dir, com, extra)
        self.sims[com] = sim
        return sim

    # -- the station --------------------------------------------------------------------------------
    def start_station(self, ports, *extra, timeout=30.0):
        """Starts the station on these COM numbers and returns its address, as it prints it."""
        self.station_out = os.path.join(self.dir, "station.out")
        self.station_err = os.path.join(self.dir, "station.err")
        args = [PYTHON, "-m", "ostrana", "station", "--images", self.images, "--http-port", "0",
                "--record", self.record, "--traces", self.traces, "--cli", self.cli,
                "--library", self.library, "--name", "bench-station",
                "--ports", ",".join(str(p) for p in ports)] + list(extra)
        with open(self.station_out, "wb") as out, open(self.station_err, "wb") as err:
            self.station = subprocess.Popen(args, stdout=out, stderr=err, env=self.env, cwd=self.dir)

        def address():
            if self.station.poll() is not None:
                raise AssertionError("the station ended (%s) before it served:\n%s"
                                     % (self.station.returncode, self.station_log()))
            with open(self.station_out) as f:
                for line in f:
                    if line.startswith("station: http://") and line.endswith("\n"):
                        return line.split(" ", 1)[1].strip()
            return None

        self.url = wait_for("the station's 'station: http://...' line", address, timeout)
        if not self.url.endswith("/"):
            self.url += "/"
        return self.url

    def station_log(self):
        texts = []
        for path in (getattr(self, "station_out", None), getattr(self, "station_err", None)):
            if path and os.path.exists(path):
                with open(path, errors="replace") as f:
                    texts.append(f.read())
        return "\n".join(texts)

    def api(self, path, body=None, timeout=30.0):
        """GET (body None) or a JSON POST to the station, from its own origin; returns the decoded JSON."""
        url = self.url + path.lstrip("/")
        data = None
        headers = {}
        if body is not None:
            data = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", "Origin": self.url.rstrip("/")}
        request = urllib.request.Request(url, data=data, headers=headers, method="POST" if data else "GET")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read().decode())
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s %s" % (request.method, path, e.code, e.read().decode(errors="replace")))

    def station_rss_kib(self):
        """The station process's resident set (VmRSS), in KiB."""
        with open("/proc/%d/status" % self.station.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for the station")

    # -- the browser --------------------------------------------------------------------------------
    def start_browser(self, width=1366, height=768):
        """Headless Chromium whose page area is width x height CSS pixels."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        chromium = find_program("OSTRANA_CHROMIUM", "chromium")
        driver_path = find_program("OSTRANA_CHROMEDRIVER", "chromedriver")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        profile = os.path.join(self.dir, "chromium-profile")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        log = os.path.join(self.dir, "chromedriver.log")
        self.driver = webdriver.Chrome(service=Service(executable_path=driver_path, log_path=log), options=options)
        # The window's size includes the browser's own bars even when headless: pin the page's area.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.driver.set_script_timeout(30)
        return self.driver

    # -- the end ------------------------------------------------------------------------------------
    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the browser may be gone already; the rest must still end
                pass
            self.driver = None
        if self.station is not None and self.station.poll() is None:
            self.station.send_signal(signal.SIGINT)
            try:
                self.station.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.station.kill()
                self.station.wait()
        for sim in self.sims.values():
            sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
