"""The README's C and Python examples, taken from it as they stand, built and run against the simulator."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from simrun import Sim, required_path  # noqa: E402

LIBRARY = required_path("OSTRANA_LIBRARY")
SIM = required_path("OSTRANA_SIM")
CC = os.environ.get("OSTRANA_CC", "")


def fenced_blocks(language):
    """The README's fenced blocks of a language, in their order."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    return re.findall(r"^```%s\n(.*?)^```$" % language, text, re.S | re.M)


class ReadmeExamples(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.sims = []
        self.env = dict(os.environ, OSTRANA_COM_DIR=self.dir, OSTRANA_LIBRARY=LIBRARY,
                        PYTHONPATH=os.path.join(ROOT, "python"))

    def tearDown(self):
        for s in self.sims:
            s.stop()
        self.tmp.cleanup()

    def sim(self, com):
        s = Sim(SIM, self.dir, com)
        self.sims.append(s)
        return s

    def test_the_c_example_updates_com1(self):
        self.assertTrue(CC and shutil.which(CC), "OSTRANA_CC must name a C compiler (got %r)" % CC)
        program = next(b for b in fenced_blocks("c") if "int main" in b)
        source = os.path.join(self.dir, "example.c")
        with open(source, "w") as f:
            f.write(program)
        binary = os.path.join(self.dir, "example")
        library_dir = os.path.dirname(LIBRARY)
        subprocess.run([CC, "-std=c99", "-D_DEFAULT_SOURCE", "-Wall", "-Werror", "-I", os.path.join(ROOT, "include"),
                        source, "-o", binary, LIBRARY, "-Wl,-rpath," + library_dir], check=True)
        for name in ("loader.hex", "firmware.hex"):  # the example names them in its folder
            shutil.copy(os.path.join(ROOT, "samples", name), self.dir)
        self.sim(1)
        r = subprocess.run([binary], cwd=self.dir, capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "state 5, result 1")
        self.assertIn("phase 4: ", r.stdout)

    def test_the_python_examples_update_their_ports(self):
        one, many = [b for b in fenced_blocks("python") if "import ostrana" in b][:2]
        self.sim(1)
        r = subprocess.run([sys.executable, "-c", one], cwd=ROOT, capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "done")
        self.assertTrue(any(l.endswith(" %") for l in r.stdout.splitlines()), r.stdout)  # the callback ran
        self.sim(5)
        self.sim(6)
        r = subprocess.run([sys.executable, "-c", many], cwd=ROOT, capture_output=True, text=True, env=self.env,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("5 done", lines)
        self.assertIn("6 done", lines)
        self.assertTrue(any(l.startswith("/dev/ttyUSB3 ") and "done" not in l for l in lines), r.stdout)


if __name__ == "__main__":
    unittest.main()
