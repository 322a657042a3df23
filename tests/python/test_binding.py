"""The installed ostrana package against the built library, flashing the simulator on a pseudo-terminal.

Run by package_test.sh with the interpreter of a virtual environment that the package was installed
into, so `import ostrana` finds the installed package, not the source folder."""

import os
import atexit
import ctypes
import re
import struct
import threading
import time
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
sys.path.insert(0, os.path.join(ROOT, "tools", "imagetool"))

import ostrana  # noqa: E402
import ostrana_image  # noqa: E402


def required_path(variable):
    path = os.environ.get(variable, "")
    if not path or not os.path.exists(path):
        raise AssertionError("%s must name a built file (got %r); run the test through CTest" % (variable, path))
    return path


def required_text(variable):
    text = os.environ.get(variable, "")
    if not text:
        raise AssertionError("%s must be set; run the test through CTest" % variable)
    return text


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
        self.device = line[len("ready "):].strip()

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
            self.assertIs(fn.restype, ctypes.c_int)
            self.assertEqual(list(fn.argtypes), ostrana.FUNCTIONS[name])
        with self.assertRaises(ostrana.OstranaError):
            ostrana.Library(os.path.join(COM_DIR, "no-such-library.so"))

    def test_version_is_the_projects(self):
        self.assertEqual(ostrana.__version__, required_text("OSTRANA_PROJECT_VERSION"))
        out = subprocess.run([sys.executable, "-m", "ostrana", "--version"], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout), (0, "ostrana (Python) %s\n" % ostrana.__version__))

    def test_flash_succeeds_and_the_flash_holds_the_firmware(self):
        sim = Sim(com=1)
        seen = []
        try:
            self.assertIsNone(LIB.flash(1, LOADER, FIRMWARE, callback=lambda s, p: seen.append((s, p))))
            self.assertFalse(LIB.port_is_open(), "flash() closes the port")
        finally:
            sim.stop()
        states = [s for s, _ in seen]
        self.assertEqual(states, sorted(states))
        self.assertIn(ostrana.State.LOADER, states)
        self.assertIn(ostrana.State.PROGRAM, states)
        self.assertTrue(all(isinstance(s, ostrana.State) for s in states))
        self.assertTrue(all(0 <= p <= 100 for _, p in seen))
        self.assertTrue(all(a != b for a, b in zip(seen, seen[1:])), "called on a change only")
        self.assertLess(len(seen), 400, "not at every poll")
        self.assertEqual(LIB.error(), 0)  # flash() read the result, and reading clears it
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_a_device_path_and_a_rate(self):
        sim = Sim(com=5, extra=["--baud", "19200"])
        try:
            LIB.flash(sim.device, LOADER, FIRMWARE, baud=19200)
        finally:
            sim.stop()
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_failures_raise_update_error(self):
        for extra, expected in (
                (["--no-a-echo"], (-1, -4)),
                (["--bad-echo-at", "30"], (-1, -5)),
                (["--bad-wd", "1"], (-4, -6)),
                (["--baud", "9600"], (-1, -4))):  # a host at 38400 on a 9600 line: the "A" is garbled
            with self.subTest(extra=extra):
                sim = Sim(com=2, extra=extra)
                try:
                    with self.assertRaises(ostrana.UpdateError) as caught:
                        LIB.flash(2, LOADER, FIRMWARE)
                    self.assertFalse(LIB.port_is_open(), "flash() closes the port")
                finally:
                    sim.stop()
                e = caught.exception
                self.assertEqual((int(e.state), int(e.result)), expected)
                self.assertEqual((e.state_words, e.result_words), (e.state.describe(), e.result.describe()))
                self.assertIn(e.result_words, str(e))
                self.assertFalse(e.timed_out)

    def test_port_that_does_not_open(self):
        for port, named in ((7, "COM7"), (os.path.join(COM_DIR, "no-such-tty"), "no-such-tty")):
            with self.subTest(port=port):
                with self.assertRaises(ostrana.UpdateError) as caught:
                    LIB.flash(port, LOADER, FIRMWARE)
                self.assertEqual(caught.exception.result, ostrana.Result.PORT)
                self.assertIn(named, str(caught.exception))
        self.assertNotIn("ostrana-port-", os.environ.get("OSTRANA_COM_DIR"), "the mapping is undone")

    def test_a_port_closed_before_the_start_ends_the_follow(self):
        # The port went away between flash()'s open and the start: state 1 stays, with result -2.
        LIB.close_comx()
        self.assertEqual(LIB.start_update(LOADER, FIRMWARE), 0)
        outcome = []
        follower = threading.Thread(target=lambda: outcome.append(LIB._follow(None, 0, 0.01)), daemon=True)
        follower.start()
        follower.join(10)
        self.assertFalse(follower.is_alive(), "the follow did not end on state 1 with result -2")
        self.assertEqual(outcome[0][:2], (ostrana.State.LOADER, ostrana.Result.PORT))

    def test_rates_other_than_the_three_are_refused(self):
        for baud in (115200, 0, 9601, "fast", "9600 baud", 9600.0, True):
            with self.subTest(baud=baud):
                with self.assertRaises(ValueError):
                    LIB.flash(1, LOADER, FIRMWARE, baud=baud)
                with self.assertRaises(ValueError):
                    LIB.set_baudrate(baud)
        self.assertEqual([ostrana.check_rate(b) for b in (9600, "19200", 38400)], ["9600", "19200", "38400"])
        with self.assertRaises(ValueError):  # shorter than the still stretches of a sound update
            LIB.flash(1, LOADER, FIRMWARE, answer_timeout=1)

    def test_answer_timeout_stops_a_silent_controller(self):
        sim = Sim(com=6, extra=["--silent-erase", "B"])
        t0 = time.monotonic()
        try:
            with self.assertRaises(ostrana.UpdateError) as caught:
                LIB.flash(6, LOADER, FIRMWARE, answer_timeout=5)
        finally:
            sim.stop()
        e = caught.exception
        self.assertTrue(e.timed_out)
        self.assertEqual((e.state, e.result), (ostrana.State.ERASE_FAILED, ostrana.Result.STOPPED))
        self.assertIn("no answer for 5 s in phase 3", str(e))
        self.assertLess(time.monotonic() - t0, 60)

    def test_interrupt_stops_the_update(self):
        sim = Sim(com=3, extra=["--silent-erase", "B"])

        def interrupt_in_erase(state, progress):
            if state == ostrana.State.ERASE:
                raise KeyboardInterrupt

        try:
            with self.assertRaises(KeyboardInterrupt) as caught:
                LIB.flash(3, LOADER, FIRMWARE, callback=interrupt_in_erase, answer_timeout=0)
        finally:
            sim.stop()
        self.assertEqual(caught.exception.outcome, (ostrana.State.ERASE_FAILED, ostrana.Result.STOPPED))

    def test_with_closes_the_library_and_its_port(self):
        sim = Sim(com=4)
        try:
            with ostrana.Library(LIBRARY) as lib:
                lib.open_comx(4)
                self.assertTrue(LIB.port_is_open())  # one library in the process: the same port
            self.assertTrue(lib.closed)
            self.assertFalse(LIB.port_is_open())
            with self.assertRaises(ostrana.OstranaError):
                lib.update_state()
        finally:
            sim.stop()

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


def fake_dll(path, machine):
    """A file with just the headers that tell a DLL's width."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"MZ" + b"\0" * 58 + struct.pack("<I", 64) + b"PE\0\0" + struct.pack("<H", machine) + b"\0" * 32)


class WindowsLibraryChoice(unittest.TestCase):
    """The DLL of the interpreter's width, chosen from a release archive's win32/ and win64/."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrana-dll-")
        self.package = os.path.join(self.root, "python", "ostrana")
        os.makedirs(self.package)
        self.win32 = os.path.join(self.root, "win32", "ostrana.dll")
        self.win64 = os.path.join(self.root, "win64", "ostrana.dll")
        self.saved = os.environ.pop("OSTRANA_LIBRARY", None)

    def tearDown(self):
        shutil.rmtree(self.root, True)
        if self.saved is not None:
            os.environ["OSTRANA_LIBRARY"] = self.saved

    def choose(self, bits, path=None):
        return ostrana.library_path(path, platform="win32", bits=bits, package_dir=self.package)

    def test_each_width_gets_its_own_dll(self):
        fake_dll(self.win32, 0x014C)
        fake_dll(self.win64, 0x8664)
        self.assertEqual(self.choose(32), self.win32)
        self.assertEqual(self.choose(64), self.win64)
        beside = os.path.join(self.package, "win64", "ostrana.dll")
        fake_dll(beside, 0x8664)
        self.assertEqual(self.choose(64), beside, "beside the package comes first")

    def test_no_dll_of_the_width_names_what_was_tried(self):
        fake_dll(self.win32, 0x014C)
        with self.assertRaises(ostrana.OstranaError) as caught:
            self.choose(64)
        text = str(caught.exception)
        self.assertIn("64-bit", text)
        self.assertIn(self.win64 + " (not there)", text)
        os.environ["OSTRANA_LIBRARY"] = self.win32
        with self.assertRaises(ostrana.OstranaError) as caught:
            self.choose(64)
        self.assertIn(self.win32 + " (a 32-bit DLL)", str(caught.exception))
        self.assertEqual(self.choose(32), self.win32)

    def test_the_built_dll_is_32_bit(self):
        dll = os.environ.get("OSTRANA_WINDOWS_DLL", "")
        if not os.path.exists(dll):
            self.skipTest("no Windows build here")
        self.assertEqual(ostrana.pe_bits(dll), 32)
        self.assertIsNone(ostrana.pe_bits(LIBRARY), "an ELF file is no DLL")


if __name__ == "__main__":
    unittest.main()
