"""Starting the controller simulator on a pseudo-terminal for the host's tests."""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from com_links import com_link  # noqa: E402


class Sim:
    """ostrana-sim --pty --link DIR/COM<n>, with its transcript and flash dump in DIR."""

    def __init__(self, sim_path, directory, com=1, extra=()):
        self.link = com_link(directory, com)
        self.transcript = os.path.join(directory, "transcript%d.txt" % com)
        self.flash_out = os.path.join(directory, "flash%d.txt" % com)
        args = [sim_path, "--pty", "--link", self.link, "--transcript", self.transcript,
                "--flash-out", self.flash_out] + list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode("ascii", "replace").strip()
        if not line.startswith("ready "):
            self.proc.kill()
            err = self.proc.stderr.read().decode("ascii", "replace")
            raise AssertionError("simulator did not start: %r %s" % (line, err))
        self.slave = line[len("ready "):]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def transcript_text(self):
        with open(self.transcript) as f:
            return f.read()

    def flash_runs(self):
        runs = []
        with open(self.flash_out) as f:
            for line in f:
                if line.strip():
                    address, data = line.split()
                    runs.append((int(address, 16), bytes.fromhex(data)))
        return runs


def required_path(variable):
    """The file an environment variable names; fails loudly when it is not there."""
    path = os.environ.get(variable, "")
    if not path or not os.path.exists(path):
        raise AssertionError("%s must name a built file (got %r); run the test through CTest" % (variable, path))
    return path
