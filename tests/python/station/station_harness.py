"""A real station on simulated controllers, for the HTTP tests, the browser test and the soak bench.

A private folder holds the COM links (OSTRANA_COM_DIR), the image folder, the record and the traces;
simulators serve COM5 and up (Wine rewrites COM1-COM4); the station runs as the operator starts it,
`python3 -m ostrana station` with --http-port 0, and is reached on the address it prints, with urllib
as any client would. start_browser() adds headless Chromium, driven by Selenium through Debian's
chromedriver, for the page's test alone.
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
SAMPLES = os.path.join(ROOT, "samples")


def find_program(variable, name):
    """The program a setting names, else the one on PATH; fails loudly when there is none."""
    path = os.environ.get(variable) or shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        raise AssertionError("%s not found: install it (scripts/install-deps.sh, as root) or set %s to it"
                             % (name, variable))
    return path


def wait_for(what, predicate, timeout=30.0, interval=0.05, last=None):
    """predicate()'s first true value within timeout seconds; fails saying what was awaited and, when
    given, what last() tells of the last try."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s%s" % (timeout, what, "; " + last() if last else ""))
        time.sleep(interval)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class StationHarness:
    """Simulators, one station and, when asked, a browser, in one private folder; close() ends them all."""

    def __init__(self, prefix="ostrana-station-", name="test-station"):
        self.sim_path = required_path("OSTRANA_SIM")
        self.cli = required_path("OSTRANA_CLI")
        # The station finds the library by the CLI unless told; the tests that have one built pass it.
        self.library = required_path("OSTRANA_LIBRARY") if os.environ.get("OSTRANA_LIBRARY") else None
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.com_dir = os.path.join(self.dir, "com")
        self.images = os.path.join(self.dir, "images")
        self.traces = os.path.join(self.dir, "traces")  # made by the station
        self.record = os.path.join(self.dir, "station.sqlite")
        self.station_out = os.path.join(self.dir, "station.out")
        self.station_err = os.path.join(self.dir, "station.err")
        os.mkdir(self.com_dir)
        os.mkdir(self.images)
        for name in ("loader.hex", "firmware.hex"):
            shutil.copy(os.path.join(SAMPLES, name), self.images)
        self.env = dict(os.environ, OSTRANA_COM_DIR=self.com_dir, OSTRANA_CLI=self.cli,
                        PYTHONPATH=os.path.join(ROOT, "python"), PYTHONDONTWRITEBYTECODE="1")
        if self.library:
            self.env["OSTRANA_LIBRARY"] = self.library
        self.sims = {}
        self.proc = None
        self.url = None
        self.token = None
        self.driver = None

    # -- simulators ---------------------------------------------------------------------------------
    def add_sim(self, com, *extra):
        """ostrana-sim --pty --link COM<com>, unpaced, with any fault options."""
        self.sims[com] = Sim(self.sim_path, self.com_dir, com, extra)
        return self.sims[com]

    def unplug(self, com):
        """The simulator ends and its link goes, as an adapter pulled out."""
        self.sims.pop(com).stop()
        link = os.path.join(self.com_dir, "COM%d" % com)
        if os.path.lexists(link):
            os.remove(link)

    # -- the station --------------------------------------------------------------------------------
    def start(self, *args, listen=None, timeout=30.0):
        """Starts the station with these options (--ports ...) and waits for the address it prints, and
        for its token when it has one."""
        argv = [PYTHON, "-m", "ostrana", "station", "--images", self.images, "--http-port", "0",
                "--cli", self.cli, "--record", self.record, "--traces", self.traces, "--name", self.name]
        if self.library:
            argv += ["--library", self.library]
        if listen:
            argv += ["--listen", listen]
        with open(self.station_out, "wb") as out, open(self.station_err, "wb") as err:
            self.proc = subprocess.Popen(argv + list(args), stdout=out, stderr=err, env=self.env, cwd=self.dir)
        want_token = bool(listen and listen != "127.0.0.1" or "--token" in args)

        def printed():
            if self.proc.poll() is not None:
                raise AssertionError("the station ended (%s) before it served:\n%s"
                                     % (self.proc.returncode, self.station_log()))
            with open(self.station_out) as f:
                lines = [line.rstrip("\n") for line in f if line.endswith("\n")]
            if not lines:
                return None
            if not lines[0].startswith("station: http://"):
                raise AssertionError("the station did not start: %r\n%s" % (lines[0], self.station_log()))
            if want_token and len(lines) < 2:
                return None
            return lines

        lines = wait_for("the station's 'station: http://...' line", printed, timeout)
        self.url = lines[0][len("station: "):].rstrip("/")
        self.origin = self.url
        self.host = self.url[len("http://"):]
        self.token = None
        if want_token:
            if not lines[1].startswith("token: "):
                raise AssertionError("no token printed: %r" % lines[1])
            self.token = lines[1][len("token: "):]
        return self.url

    def station_log(self):
        """What the station wrote to its stdout and stderr."""
        texts = []
        for path in (self.station_out, self.station_err):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    texts.append(f.read())
        return "\n".join(texts)

    def station_rss_kib(self):
        """The station process's resident set (VmRSS), in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for the station")

    def port(self):
        return int(self.host.rsplit(":", 1)[1])

    # -- HTTP ---------------------------------------------------------------------------------------
    def request(self, method, path, body=None, headers=None, raw=None, timeout=30.0):
        """A request with the station's own Origin on a POST unless `headers` say otherwise (None
        leaves a header out); any status is returned, as a Reply."""
        h = {}
        if method == "POST":
            h = {"Origin": self.origin, "Content-Type": "application/json"}
        h.update(headers or {})
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if method == "POST" and data is None:
            data = b"{}"
        req = urllib.request.Request(self.url + path, data=data, method=method)
        for k, v in h.items():
            if v is not None:
                req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return Reply(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return Reply(e.code, e.headers, e.read())

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def post(self, path, body=None, headers=None, raw=None):
        return self.request("POST", path, body, headers, raw)

    def auth(self):
        return {"Authorization": "Bearer %s" % self.token} if self.token else {}

    def api(self, path, body=None):
        """GET (body None) or a JSON POST, with the token when there is one; the decoded JSON of a
        200, else it fails saying what the station answered."""
        method = "GET" if body is None else "POST"
        r = self.request(method, path, body, self.auth())
        if r.status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, r.status, r.body.decode(errors="replace")))
        return r.json()

    def state(self):
        return self.api("/api/state")

    def tile(self, port, state=None):
        for t in (state or self.state())["ports"]:
            if t["port"] == str(port):
                return t
        return None

    def wait(self, what, predicate, timeout=60, interval=0.2):
        """The first state for which predicate(state) holds; fails saying what was awaited."""
        seen = [None]

        def holds():
            seen[0] = self.state()
            return seen[0] if predicate(seen[0]) else None

        return wait_for(what, holds, timeout, interval, lambda: "last state %s" % json.dumps(seen[0])[:3000])

    def wait_status(self, port, *statuses, timeout=60):
        return self.wait("port %s %s" % (port, "/".join(statuses)),
                         lambda s: (self.tile(port, s) or {}).get("status") in statuses, timeout)

    def use_samples(self):
        answer = self.api("/api/images", {"loader": "loader.hex", "firmware": "firmware.hex"})
        assert answer["ok"], answer
        return answer

    # -- the browser, for the page's test -----------------------------------------------------------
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
        if self.proc is not None and self.proc.poll() is None:
            # Every update running is stopped and recorded before the station goes: give it time.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for sim in self.sims.values():
            sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
