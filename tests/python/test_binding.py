"""The ctypes binding against the built library, flashing the simulator on a pseudo-terminal."""

import os
import atexit
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLES = os.path.join(ROOT, "samples")
LOADER = os.path.join(SAMPLES, "loader.hex")
FIRMWARE = os.path.join(SAMPLES, "firmware.hex")
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tools", "imagetool"))

import ostrana  # noqa: E402
import ostrana_image  # noqa: E402


def required_path(variable):
    path = os.environ.get(variable, "")
    if not path or not os.path.exists(path):
        raise AssertionError("%s must name a built file (got %r); run the test through CTest" % (variable, path))
    return path


LIBRARY = required_path("OSTRANA_LIBRARY")
SIM = required_path("OSTRANA_SIM")

# the library reads the COM directory from the environment: set before it is loaded
COM_DIR = tempfile.mkdtemp(prefix="ostrana-binding-")
atexit.register(shutil.rmtree, COM_DIR, True)
os.environ["OSTRANA_COM_DIR"] = COM_DIR
LIB = ostrana.Library(LIBRARY)


class Sim:
    def __init__(self, com=1, extra=()):
        self.link = os.path.join(COM_DIR, "COM%d" % com)
        self.flash_out = os.path.join(COM_DIR, "flash%d.txt" % com)
        self.proc = subprocess.Popen([SIM, "--pty", "--link", self.link, "--flash-out", self.flash_out]
                                     + list(extra), stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("ready "):
            self.proc.kill()
            raise AssertionError("simulator did not start: %r" % line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def flash_runs(self):
        with open(self.flash_out) as f:
            return [(int(a, 16), bytes.fromhex(d)) for a, d in (l.split() for l in f if l.strip())]


class Binding(unittest.TestCase):
    def tearDown(self):
        LIB.close_comx()

    def test_enums_match_the_header(self):
        with open(os.path.join(ROOT, "include", "ostrana.h")) as f:
            header = f.read()
        for enum_type, prefix in ((ostrana.State, "STATE"), (ostrana.Result, "RESULT")):
            defined = {m.group(1): int(m.group(2))
                       for m in re.finditer(r"#define OSTRANA_%s_(\w+) (-?\d+)" % prefix, header)}
            self.assertEqual(defined, {m.name: m.value for m in enum_type})
            for member in enum_type:
                self.assertTrue(member.describe())
        self.assertEqual(len({m.describe() for m in ostrana.State}), len(ostrana.State))
        self.assertEqual(ostrana.Result(-5).describe(), "a loader byte came back wrong")
        self.assertTrue(ostrana.State.ERASE_FAILED.is_final)
        self.assertFalse(ostrana.State.PROGRAM.is_final)
        self.assertEqual(ostrana.State.ERASE_FAILED.phase, 3)

    def test_every_function_is_bound(self):
        self.assertEqual(len(ostrana.FUNCTIONS), 21)
        for name in ostrana.FUNCTIONS:
            fn = getattr(LIB, "_" + name)
            self.assertIs(fn.restype, ostrana._c_int)
            self.assertEqual(list(fn.argtypes), ostrana.FUNCTIONS[name])
        with self.assertRaises(ostrana.OstranaError):
            ostrana.Library(os.path.join(COM_DIR, "no-such-library.so"))

    def test_flash_succeeds_and_the_flash_holds_the_firmware(self):
        sim = Sim(com=1)
        seen = []
        try:
            state, result = LIB.flash(1, LOADER, FIRMWARE, callback=lambda s, p: seen.append((s, p)))
        finally:
            sim.stop()
        self.assertEqual((state, result), (ostrana.State.DONE, ostrana.Result.DONE))
        self.assertIsInstance(state, ostrana.State)
        self.assertIsInstance(result, ostrana.Result)
        states = [s for s, _ in seen]
        self.assertEqual(states, sorted(states))
        self.assertIn(ostrana.State.LOADER, states)
        self.assertIn(ostrana.State.PROGRAM, states)
        self.assertTrue(all(0 <= p <= 100 for _, p in seen))
        self.assertEqual(LIB.error(), 0)  # flash() read the result, and reading clears it
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_failures(self):
        for extra, expected in (
                (["--no-a-echo"], (-1, -4)),
                (["--bad-echo-at", "30"], (-1, -5)),
                (["--bad-wd", "1"], (-4, -6))):
            with self.subTest(extra=extra):
                sim = Sim(com=2, extra=extra)
                try:
                    state, result = LIB.flash(2, LOADER, FIRMWARE)
                finally:
                    sim.stop()
                self.assertEqual((int(state), int(result)), expected)

    def test_port_that_does_not_open(self):
        state, result = LIB.flash(7, LOADER, FIRMWARE)
        self.assertEqual(result, ostrana.Result.PORT)

    def test_interrupt_stops_the_update(self):
        sim = Sim(com=3, extra=["--silent-erase", "B"])

        def interrupt_in_erase(state, progress):
            if state == ostrana.State.ERASE:
                raise KeyboardInterrupt

        try:
            with self.assertRaises(KeyboardInterrupt) as caught:
                LIB.flash(3, LOADER, FIRMWARE, callback=interrupt_in_erase)
        finally:
            sim.stop()
        self.assertEqual(caught.exception.outcome, (ostrana.State.ERASE_FAILED, ostrana.Result.STOPPED))

    def test_bytes_in_and_out(self):
        sim = Sim(com=4)
        try:
            LIB.open_comx(4)
            self.assertTrue(LIB.port_is_open())
            self.assertEqual(LIB.portscan(4), -1)  # held by us
            self.assertEqual(LIB.sendarray(b"A"), 1)
            self.assertEqual(LIB.readarray(4), b"A")
            self.assertEqual(LIB.readarray(1), b"")  # nothing more within the time-out
            LIB.close_comx()
            self.assertFalse(LIB.port_is_open())
            self.assertEqual(LIB.portscan(4), 4)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
