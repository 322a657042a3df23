"""A real station process for the HTTP tests: `python3 -m ostrana station` on 127.0.0.1 (or another
address) with --http-port 0, its ports the simulators' links in a private OSTRANA_COM_DIR, talked to
with urllib as any client would."""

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

PYTHON = "/usr/bin/python3"
SAMPLES = os.path.join(ROOT, "samples")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class Bench:
    """A folder with images, a COM folder for the simulators, and the station over them."""

    def __init__(self):
        self.cli = required_path("OSTRANA_CLI")
        self.sim_path = required_path("OSTRANA_SIM")
        self.tmp = tempfile.mkdtemp(prefix="ostrana-station-test-")
        self.com_dir = os.path.join(self.tmp, "com")
        self.images = os.path.join(self.tmp, "images")
        os.mkdir(self.com_dir)
        os.mkdir(self.images)
        for name in ("loader.hex", "firmware.hex"):
            shutil.copy(os.path.join(SAMPLES, name), self.images)
        self.record = os.path.join(self.tmp, "record.sqlite")
        self.traces = os.path.join(self.tmp, "traces")
        self.sims = {}
        self.proc = None
        self.url = None
        self.token = None

    def sim(self, com, *extra):
        self.sims[com] = Sim(self.sim_path, self.com_dir, com, extra)
        return self.sims[com]

    def unplug(self, com):
        """The simulator ends and its link goes, as an adapter pulled out."""
        self.sims.pop(com).stop()
        link = os.path.join(self.com_dir, "COM%d" % com)
        if os.path.lexists(link):
            os.remove(link)

    def start(self, *args, listen=None):
        argv = [PYTHON, "-m", "ostrana", "station", "--images", self.images, "--http-port", "0",
                "--cli", self.cli, "--record", self.record, "--traces", self.traces, "--name", "test-station"]
        if listen:
            argv += ["--listen", listen]
        env = dict(os.environ, OSTRANA_COM_DIR=self.com_dir, PYTHONPATH=os.path.join(ROOT, "python"),
                   PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(argv + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     cwd=self.tmp)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("station: http://"):
            self.proc.kill()
            raise AssertionError("the station did not start: %r %s" % (line, self.proc.stderr.read().decode()))
        self.url = line[len("station: "):].rstrip("/")
        self.origin = self.url
        self.host = self.url[len("http://"):]
        if listen and listen != "127.0.0.1" or "--token" in args:
            token_line = self.proc.stdout.readline().decode().strip()
            if not token_line.startswith("token: "):
                raise AssertionError("no token printed: %r" % token_line)
            self.token = token_line[len("token: "):]
        return self

    def request(self, method, path, body=None, headers=None, raw=None):
        """A request with the station's own Origin on a POST unless `headers` say otherwise (None
        leaves a header out)."""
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
            with urllib.request.urlopen(req, timeout=30) as r:
                return Reply(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return Reply(e.code, e.headers, e.read())

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def post(self, path, body=None, headers=None, raw=None):
        return self.request("POST", path, body, headers, raw)

    def port(self):
        return int(self.host.rsplit(":", 1)[1])

    def auth(self):
        return {"Authorization": "Bearer %s" % self.token} if self.token else {}

    def state(self):
        r = self.get("/api/state", self.auth())
        assert r.status == 200, (r.status, r.body)
        return r.json()

    def tile(self, port, state=None):
        for t in (state or self.state())["ports"]:
            if t["port"] == str(port):
                return t
        return None

    def wait(self, what, predicate, timeout=60):
        """The first state for which predicate(state) holds; fails saying what was awaited."""
        end = time.monotonic() + timeout
        while True:
            s = self.state()
            if predicate(s):
                return s
            if time.monotonic() > end:
                raise AssertionError("%s: not within %g s; last state %s" % (what, timeout, json.dumps(s)[:3000]))
            time.sleep(0.2)

    def wait_status(self, port, *statuses, timeout=60):
        return self.wait("port %s %s" % (port, "/".join(statuses)),
                         lambda s: (self.tile(port, s) or {}).get("status") in statuses, timeout)

    def use_samples(self):
        r = self.post("/api/images", {"loader": "loader.hex", "firmware": "firmware.hex"}, self.auth())
        assert r.status == 200 and r.json()["ok"], (r.status, r.body)
        return r.json()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        for sim in self.sims.values():
            sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
