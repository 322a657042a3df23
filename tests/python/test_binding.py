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
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLES = os.path.join(ROOT, "samples")
LOADER = os.path.join(SAMPLES, "loader.hex")
FIRMWARE = os.path.join(SAMPLES, "firmware.hex")
sys.path.insert(0, os.path.join(ROOT, "tools", "imagetool"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import ostrana  # noqa: E402
import ostrana_image  # noqa: E402
from com_links import com_link, make_com_dir  # noqa: E402
from image_identity import file_identity  # noqa: E402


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
COM_DIR = make_com_dir("ostrana-binding-")
atexit.register(shutil.rmtree, COM_DIR, True)
os.environ["OSTRANA_COM_DIR"] = COM_DIR
LIB = ostrana.Library(LIBRARY)
IDENTITY = file_identity(LOADER, FIRMWARE)  # which images the samples are, as an outcome names them


class Sim:
    def __init__(self, com=1, extra=()):
        self.link = com_link(COM_DIR, com)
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
            outcome = LIB.flash(1, LOADER, FIRMWARE, callback=lambda s, p: seen.append((s, p)))
            self.assertFalse(LIB.port_is_open(), "flash() closes the port")
        finally:
            sim.stop()
        self.assertEqual((outcome.ok, outcome.state, outcome.result, outcome.message, outcome.erase_ended_at,
                          outcome.unerased_sectors), (True, ostrana.State.DONE, ostrana.Result.DONE, "", None, []))
        self.assertEqual({k: getattr(outcome, k) for k in IDENTITY}, IDENTITY)
        self.assertEqual(seen[-1], (ostrana.State.DONE, 100), "the callback sees the end")
        self.assertEqual([s for s, _ in seen].count(ostrana.State.DONE), 1, "once")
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

    def test_short_replies_are_read_to_their_end(self):
        # "OK\r" for five bytes asked: reply_wait="full" would wait out some 64 time-outs of 550 ms
        sim = Sim(com=6, extra=["--short-replies"])
        try:
            started = time.monotonic()
            LIB.flash(6, LOADER, FIRMWARE)
            self.assertLess(time.monotonic() - started, 20, "the replies were waited for to their time-outs")
            self.assertNotIn("OSTRANA_REPLY_WAIT", os.environ, "the choice is undone after the start")
            with self.assertRaises(ValueError):
                LIB.flash(6, LOADER, FIRMWARE, reply_wait="soon")
        finally:
            sim.stop()
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_an_erase_that_ended_early(self):
        # a refused erase of H fails the update where it ended, naming the sectors left unerased
        sim = Sim(com=3, extra=["--refuse-erase", "H"])
        seen = []
        try:
            with self.assertRaises(ostrana.UpdateError) as caught:
                LIB.flash(3, LOADER, FIRMWARE, callback=lambda s, p: seen.append((s, p)))
        finally:
            sim.stop()
        e = caught.exception
        self.assertEqual((e.state, e.result), (ostrana.State.ERASE_FAILED, ostrana.Result.ERASE_ENDED))
        self.assertEqual((e.erase_ended_at, e.unerased_sectors), ("H", ["H", "I", "J"]))
        self.assertIn('sector H did not answer its erase "OK": sectors H to J are not erased', str(e))
        self.assertEqual(seen[-1], (ostrana.State.ERASE_FAILED, 90))
        self.assertNotIn("OSTRANA_ERASE_EARLY_END", os.environ, "the setting is undone after the start")

        # the part has no sectors G to J (a firmware with no block there): the refusal passes, and
        # where the erase seems to have ended is told (the erases take long enough to be polled); a
        # sound erase claims nothing
        _, blocks = ostrana_image.read_image(FIRMWARE)
        firmware = os.path.join(COM_DIR, "a-to-e.hex")
        ostrana_image.write_image(firmware, [b for b in blocks if b[0] >= 0x3E4000])
        # with a block in J, written onto the sector left unerased, the failure tells why it may be
        sim = Sim(com=3, extra=["--refuse-erase", "H", "--erase-ms", "250"])
        try:
            with self.assertRaises(ostrana.UpdateError) as caught:
                LIB.flash(3, LOADER, FIRMWARE, no_sectors_g_j=True)
        finally:
            sim.stop()
        e = caught.exception
        self.assertEqual((e.state, e.erase_ended_at), (ostrana.State.PROGRAM_FAILED, "H"))
        self.assertIn("the erase seems to have ended at sector H", str(e))
        for extra, sector in ((["--refuse-erase", "H"], "H"), ([], None)):
            with self.subTest(extra=extra):
                sim = Sim(com=3, extra=extra + ["--erase-ms", "250"])
                try:
                    outcome = LIB.flash(3, LOADER, firmware, no_sectors_g_j=True)
                finally:
                    sim.stop()
                self.assertEqual((outcome.ok, outcome.erase_ended_at, outcome.no_sectors_g_j), (True, sector, True))
                if sector:
                    self.assertIn("the erase seems to have ended at sector H", outcome.message)
                    self.assertEqual(outcome.unerased_sectors, ["H", "I", "J"])

        # the same through the process of a port
        sim = Sim(com=21, extra=["--refuse-erase", "G"])
        try:
            with self.assertRaises(ostrana.FlashManyError) as caught:
                ostrana.flash_many([sim.link], LOADER, FIRMWARE, library=LIBRARY)
        finally:
            sim.stop()
        outcome = caught.exception.outcomes[sim.link]
        self.assertEqual((outcome.ok, outcome.result, outcome.erase_ended_at, outcome.unerased_sectors),
                         (False, ostrana.Result.ERASE_ENDED, "G", ["G", "H", "I", "J"]))

    def test_a_device_path_and_a_rate(self):
        sim = Sim(com=5, extra=["--baud", "19200"])
        try:
            LIB.flash(sim.device, LOADER, FIRMWARE, baud=19200)
        finally:
            sim.stop()
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_failures_raise_update_error(self):
        for extra, expected, last_progress in (
                (["--no-a-echo"], (-1, -4), 0),
                (["--bad-echo-at", "30"], (-1, -5), None),
                (["--refuse-erase", "B"], (-3, 0), 20),
                (["--bad-wd", "1"], (-4, -6), None),
                (["--baud", "9600"], (-1, -4), 0)):  # a host at 38400 on a 9600 line: the "A" is garbled
            with self.subTest(extra=extra):
                sim = Sim(com=2, extra=extra)
                seen = []
                try:
                    with self.assertRaises(ostrana.UpdateError) as caught:
                        LIB.flash(2, LOADER, FIRMWARE, callback=lambda s, p: seen.append((s, p)))
                    self.assertFalse(LIB.port_is_open(), "flash() closes the port")
                finally:
                    sim.stop()
                e = caught.exception
                self.assertEqual((int(e.state), int(e.result)), expected)
                self.assertEqual({k: getattr(e, k) for k in IDENTITY}, IDENTITY)
                # the callback's last call is the end, where the progress stood, and only once
                self.assertEqual(seen[-1][0], e.state)
                self.assertEqual([s for s, _ in seen].count(e.state), 1)
                if last_progress is not None:
                    self.assertEqual(seen[-1][1], last_progress)
                self.assertIsNone(e.erase_ended_at)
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

    def test_a_com_number_above_9_names_the_remedy(self):
        from unittest import mock
        for windows, remedy in ((False, "give a higher port by its device path"),
                                (True, "Device Manager: Ports (COM & LPT), the port's Properties, Port Settings, "
                                       "Advanced, COM Port Number")):
            with self.subTest(windows=windows), mock.patch("ostrana.ports.is_windows", return_value=windows):
                with self.assertRaises(ValueError) as caught:  # before anything is called
                    LIB.open_port("COM12")
                self.assertIn("'COM12' is no port: the library opens COM 1 to 9; ", str(caught.exception))
                self.assertIn(remedy, str(caught.exception))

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
                self.assertTrue(lib.port_is_open())
            self.assertTrue(lib.closed)
            self.assertFalse(LIB.port_is_open(), "the port of the Library() at work is closed with it")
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


def word_counts(layout):
    """The word counts of a block layout as the shared table writes it: "64,1*20"."""
    counts = []
    for item in layout.split(","):
        words, _, times = item.partition("*")
        counts += [int(words)] * int(times or 1)
    return counts


class Watchdog(unittest.TestCase):
    """The watchdog allows each step the time its own exchanges can take, plus the answer time-out."""

    def test_allowance_of_each_step_as_the_shared_table(self):
        from ostrana import watchdog
        rows = 0
        with open(os.path.join(ROOT, "tests", "support", "watchdog_allowances.txt")) as f:
            for line in f:
                if not line.strip() or line.startswith("#"):
                    continue
                if line.startswith("least "):
                    self.assertEqual(ostrana.MIN_ANSWER_TIMEOUT, float(line.split()[1]))
                    continue
                answer, state, progress, loader, firmware, blocks, expected = line.split()
                plan = (watchdog.StepPlan(int(loader), int(firmware)) if blocks == "-" else
                        watchdog.StepPlan(int(loader), int(firmware), watchdog.block_layout(word_counts(blocks))))
                self.assertAlmostEqual(watchdog.step_allowance(plan, int(state), int(progress), float(answer)),
                                       float(expected), places=6, msg=line)
                rows += 1
        self.assertGreater(rows, 0)

    def test_a_step_longer_than_the_answer_timeout_is_not_stopped(self):
        # A run of one-word blocks: each costs an address exchange whose reply the library waits
        # 650 ms for, so the percent that holds ten of them lasts over 6 s, longer than the answer
        # time-out of 5 s, while the loader answers every exchange (each reply read the full way).
        blocks = [(0x3E0000, bytes(range(256)) * 30)] + [(0x3F0000 + 4 * k, b"\x12\x34") for k in range(20)]
        firmware = os.path.join(COM_DIR, "dense.hex")
        ostrana_image.write_image(firmware, blocks)
        sim = Sim(com=14)
        changes = []
        try:
            LIB.flash(sim.link, LOADER, firmware, answer_timeout=5, reply_wait="full",
                      callback=lambda s, p: changes.append((time.monotonic(), s, p)))
        finally:
            sim.stop()
        still = max(b[0] - a[0] for a, b in zip(changes, changes[1:]) if a[1] == ostrana.State.PROGRAM)
        self.assertGreater(still, 5, "a step outlasted the answer time-out")
        self.assertEqual(sim.flash_runs()[-1][0], 0x3F0000 + 4 * 19)

    def test_the_least_answer_timeout_and_the_environment(self):
        for given in (1, 4.9, -1, "60", True):
            with self.subTest(given=given), self.assertRaises(ValueError):
                LIB.flash(1, LOADER, FIRMWARE, answer_timeout=given)
        for text in ("3", "soon"):
            with self.subTest(environment=text):
                os.environ["OSTRANA_ANSWER_TIMEOUT"] = text
                try:
                    with self.assertRaises(ValueError):
                        LIB.flash(1, LOADER, FIRMWARE)
                    with self.assertRaises(ValueError):
                        ostrana.flash_many([1], LOADER, FIRMWARE)
                finally:
                    del os.environ["OSTRANA_ANSWER_TIMEOUT"]


class SeveralControllers(unittest.TestCase):
    def test_a_second_library_at_work_is_refused_and_its_close_stops_nothing(self):
        sim = Sim(com=15, extra=["--silent-erase", "C"])
        outcome = {}

        def run():
            try:
                LIB.flash(sim.link, LOADER, FIRMWARE, answer_timeout=0)
            except ostrana.UpdateError as e:
                outcome["error"] = e

        worker = threading.Thread(target=run)
        worker.start()
        try:
            deadline = time.monotonic() + 30
            while LIB.state() != ostrana.State.ERASE and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(LIB.state(), ostrana.State.ERASE)
            other = ostrana.Library(LIBRARY)
            t0 = time.monotonic()
            for call in (lambda: other.open_comx(6), lambda: other.flash(6, LOADER, FIRMWARE),
                         lambda: other.stop_update(), lambda: LIB.flash(6, LOADER, FIRMWARE),
                         lambda: LIB.open_comx(6), lambda: LIB.close_comx()):
                with self.assertRaises(ostrana.BusyError) as caught:
                    call()
                self.assertIn("one port and one update per process", str(caught.exception))
                self.assertIn("flash_many", str(caught.exception))
            self.assertLess(time.monotonic() - t0, 2, "refused at once")
            other.close()
            time.sleep(1.2)  # a stop would show once the read under way ends (up to 550 ms)
            self.assertEqual(LIB.state(), ostrana.State.ERASE, "closing another Library() stops nothing")
            self.assertTrue(worker.is_alive())
        finally:
            LIB.stop_update()
            worker.join(30)
            sim.stop()
        self.assertEqual(outcome["error"].result, ostrana.Result.STOPPED)

    def test_a_claim_lives_as_long_as_what_it_claims(self):
        sim = Sim(com=4)
        other = ostrana.Library(LIBRARY)
        try:
            closed = ostrana.Library(LIBRARY)
            closed.close()
            with self.assertRaises(ostrana.OstranaError):
                closed.open_comx(4)  # a closed Library() claims nothing
            missing = ostrana.Library(LIBRARY)
            missing.open_comx(9)  # no such device: no port open, so no claim
            self.assertEqual(missing.start_test(), 0)  # the exercise runs without a port, until stopped
            with self.assertRaises(ostrana.BusyError):
                LIB.open_comx(4)
            missing.stop_test()
            deadline = time.monotonic() + 10
            while missing.start_update(LOADER, FIRMWARE) != 0:  # taken once the exercise has ended
                self.assertLess(time.monotonic(), deadline, "the exercise did not end")
                time.sleep(0.05)
            # no port: the update ends at once (state 1, result -2), and so does its claim
            missing.close_comx()
            LIB.open_comx(4)  # no BusyError from any of them
            self.assertTrue(LIB.port_is_open())
            with self.assertRaises(ostrana.BusyError):  # the open port is claimed
                other.open_comx(4)
            LIB.close_comx()
            other.open_comx(4)
            self.assertTrue(other.port_is_open())
            other.close_comx()
            missing.close()
        finally:
            other.close()
            sim.stop()

    def test_flash_many_resolves_ports_as_the_cli_does(self):
        sim = Sim(com=5)
        try:
            link = os.path.join(COM_DIR, "another-name")
            os.symlink(sim.device, link)
            self.addCleanup(os.remove, link)
            for ports in ([5, sim.device], [sim.link, "COM5"], [5, link], [link, sim.device], ["1,2"], [""], [8, " "]):
                with self.subTest(ports=ports), self.assertRaises(ValueError) as caught:
                    ostrana.flash_many(ports, LOADER, FIRMWARE)
                if len(ports) == 2 and ports[1].strip():
                    self.assertIn("name the same port", str(caught.exception))
            for port in ("", "1,2", "COM1, COM2"):
                with self.subTest(port=port), self.assertRaises(ValueError):
                    LIB.flash(port, LOADER, FIRMWARE)
            # the process of a port: its refusal as a result line, not a traceback
            run = subprocess.run([sys.executable, "-m", "ostrana", "flash", "--port", "", "--", LOADER, FIRMWARE],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertNotIn("Traceback", run.stderr)
            self.assertIn("the port is empty", run.stdout)
        finally:
            sim.stop()

    def test_flash_many_reports_every_port(self):
        good = [Sim(com=8), Sim(com=9)]
        bad = Sim(com=19, extra=["--no-a-echo"])
        seen = []
        try:
            with self.assertRaises(ostrana.FlashManyError) as caught:
                ostrana.flash_many([8, "COM9", bad.link], LOADER, FIRMWARE, library=LIBRARY,
                                   callback=lambda port, state, progress: seen.append((port, state, progress)))
        finally:
            for sim in good + [bad]:
                sim.stop()
        outcomes = caught.exception.outcomes
        self.assertEqual(list(outcomes), [8, "COM9", bad.link])
        self.assertTrue(outcomes[8].ok and outcomes["COM9"].ok)
        for outcome in outcomes.values():
            self.assertEqual({k: getattr(outcome, k) for k in IDENTITY}, IDENTITY)
        self.assertEqual(list(caught.exception.failed), [bad.link])
        failed = outcomes[bad.link]
        self.assertEqual((failed.state, failed.result), (ostrana.State.LOADER_FAILED, ostrana.Result.NO_A_ECHO))
        self.assertIn(bad.link + ": ", str(caught.exception))
        for port in (8, "COM9"):
            self.assertIn((port, ostrana.State.PROGRAM), [(p, s) for p, s, _ in seen])
            self.assertEqual([(s, p) for q, s, p in seen if q == port][-1], (ostrana.State.DONE, 100), "the end, too")
        self.assertTrue(all(isinstance(s, ostrana.State) for _, s, _ in seen))
        _, blocks = ostrana_image.read_image(FIRMWARE)
        for sim in good:
            self.assertEqual(sim.flash_runs(), sorted(blocks))

    def test_flash_many_returns_when_all_completed(self):
        sims = [Sim(com=8), Sim(com=20)]
        try:
            outcomes = ostrana.flash_many([8, sims[1].link], LOADER, FIRMWARE, library=LIBRARY)
        finally:
            for sim in sims:
                sim.stop()
        self.assertEqual([(o.ok, o.state, o.result) for o in outcomes.values()],
                         [(True, ostrana.State.DONE, ostrana.Result.DONE)] * 2)
        for ports in ([8, "COM8"], [0], []):
            with self.subTest(ports=ports), self.assertRaises(ValueError):
                ostrana.flash_many(ports, LOADER, FIRMWARE)


class Errors(unittest.TestCase):
    """The errors say what failed and why, as the command-line host does."""

    def tearDown(self):
        LIB.close_comx()

    def test_ports_that_cannot_be_are_value_errors_before_anything_is_called(self):
        missing = os.path.join(COM_DIR, "no-such.hex")
        for port in (0, -1, 10, 1.5, True, "COM0", "COM12", "COM-2", "COM1.5", "COM\uff11"):
            with self.subTest(port=port), self.assertRaises(ValueError):
                LIB.flash(port, missing, missing)  # the files are not looked at
            with self.subTest(port=port), self.assertRaises(ValueError):
                LIB.open_port(port)
        self.assertFalse(LIB.port_is_open())

    def test_a_refused_image_names_the_file_and_why(self):
        no_etx = os.path.join(COM_DIR, "no-etx.hex")
        with open(no_etx, "w") as f:
            f.write("\x02 AA 08 00 00\r\n")
        for loader, firmware, named, why in (
                (os.path.join(COM_DIR, "gone.hex"), FIRMWARE, "gone.hex", "no such file"),
                (LOADER, COM_DIR, COM_DIR, "a directory"),
                (LOADER, no_etx, no_etx, "ETX")):
            with self.subTest(named=named):
                with self.assertRaises(ostrana.UpdateError) as caught:
                    LIB.flash(1, loader, firmware)
                e = caught.exception
                self.assertEqual((e.state, e.result), (ostrana.State.LOADER_FAILED, ostrana.Result.FILE))
                self.assertTrue(e.file.endswith(named))
                self.assertIn(why, e.file_reason)
                self.assertIn(named, str(e))
                self.assertIn(e.file_reason, str(e))
                self.assertIsNone(e.firmware_sha256, "not named before the images passed their check")

    def test_a_port_that_does_not_open_says_why(self):
        dangling = com_link(COM_DIR, 8)
        os.symlink(os.path.join(COM_DIR, "unplugged"), dangling)
        os.symlink("/dev/null", os.path.join(COM_DIR, "COM9"))
        plain = os.path.join(COM_DIR, "plain-file")
        open(plain, "w").close()
        self.addCleanup(lambda: [os.remove(p) for p in (dangling, os.path.join(COM_DIR, "COM9"), plain)])
        for port, device, why in ((7, os.path.join(COM_DIR, "COM7"), "no such device"),
                                  (8, dangling, "a dangling link"),
                                  ("COM9", os.path.join(COM_DIR, "COM9"), "is not a tty"),
                                  (plain, plain, "not a serial device"),
                                  (os.path.join(COM_DIR, "no-such-tty"), os.path.join(COM_DIR, "no-such-tty"),
                                   "no such device")):
            with self.subTest(port=port):
                with self.assertRaises(ostrana.UpdateError) as caught:
                    LIB.flash(port, LOADER, FIRMWARE)
                e = caught.exception
                self.assertEqual(e.result, ostrana.Result.PORT)
                self.assertEqual((e.port, e.device), (port, device))
                self.assertIn(why, e.port_reason)
                self.assertIn(e.port_reason, str(e))
        self.assertNotIn("ostrana-port-", os.environ.get("OSTRANA_COM_DIR"), "the mapping is undone")

    def test_permission_advice_names_the_group_or_a_udev_rule(self):
        from ostrana import ports
        group_owned = os.stat_result((stat.S_IFCHR | 0o660, 0, 0, 1, 0, 20, 0, 0, 0, 0))
        root_only = os.stat_result((stat.S_IFCHR | 0o600, 0, 0, 1, 0, 0, 0, 0, 0, 0))
        self.assertIn("sudo usermod -aG", ports._permission_advice("/dev/ttyUSB0", group_owned))
        advice = ports._permission_advice("/dev/ttyUSB0", root_only)
        self.assertIn("udev rule", advice)
        self.assertNotIn("join", advice)

    def test_a_line_that_goes_away_is_called_so(self):
        for extra, phase in ((["--die-after", "400"], 1), (["--die-at-cmd", "EFC"], 3), (["--die-at-cmd", "WD"], 4)):
            with self.subTest(extra=extra):
                sim = Sim(com=24, extra=extra)
                try:
                    with self.assertRaises(ostrana.UpdateError) as caught:
                        LIB.flash(sim.link, LOADER, FIRMWARE, answer_timeout=5)
                finally:
                    sim.stop()
                e = caught.exception
                self.assertIn("the line went away during phase %d" % phase, str(e))
                self.assertIn("adapter unplugged or the controller lost power", str(e))
                self.assertTrue(e.line_gone)

    def test_a_device_node_gone_stops_the_update_at_once(self):
        sim = Sim(com=5, extra=["--silent-erase", "C"])
        unplugged = []

        def unplug_in_erase(state, progress):
            if state == ostrana.State.ERASE and progress == 40 and not unplugged:
                os.remove(sim.link)  # as the system removes the node of an unplugged adapter
                unplugged.append(time.monotonic())

        try:
            with self.assertRaises(ostrana.UpdateError) as caught:
                LIB.flash(5, LOADER, FIRMWARE, answer_timeout=60, callback=unplug_in_erase)
        finally:
            sim.stop()
        self.assertLess(time.monotonic() - unplugged[0], 20, "not the whole answer time-out")
        self.assertIn("the line went away during phase 3", str(caught.exception))
        self.assertTrue(caught.exception.line_gone)

    def test_the_public_api_has_docstrings_and_type_hints(self):
        import inspect
        import pydoc
        import typing
        for name in ostrana.__all__:
            obj = getattr(ostrana, name)
            if inspect.isclass(obj) or inspect.isfunction(obj):
                self.assertTrue(inspect.getdoc(obj), name)
        for name, member in inspect.getmembers(ostrana.Library, inspect.isfunction):
            if not name.startswith("_"):
                self.assertTrue(member.__doc__, "Library.%s has no docstring" % name)
        for shown in (ostrana.Library, ostrana.UpdateError, ostrana.flash_many, ostrana.FlashOutcome,
                      ostrana.FlashManyError, ostrana.State):
            text = pydoc.render_doc(shown, renderer=pydoc.plaintext)
            self.assertNotIn("# ", text, "no internal comment is shown as documentation")
        hints = typing.get_type_hints(ostrana.Library.flash)
        self.assertTrue({"port", "loader", "firmware", "callback", "baud", "answer_timeout", "return"} <= set(hints))
        self.assertIn("return", typing.get_type_hints(ostrana.flash_many))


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


class InstalledLibrary(unittest.TestCase):
    """The library installed with the package is found before the system's (Linux)."""

    def test_prefix_of_a_package(self):
        from ostrana import loading
        for package, prefix in (("/opt/o/lib/python3/dist-packages/ostrana", "/opt/o"),
                                ("/home/u/env/lib/python3.11/site-packages/ostrana", "/home/u/env"),
                                ("/usr/local/lib64/python3.11/site-packages/ostrana", "/usr/local"),
                                ("/work/source/python/ostrana", None)):
            with self.subTest(package=package):
                self.assertEqual(loading.prefix_of_package(package), prefix)
        self.assertEqual(loading.installed_candidates("/p/lib/python3/dist-packages/ostrana", ["/p", "/p"],
                                                      "x86_64-linux-gnu"),
                         ["/p/lib/python3/dist-packages/ostrana/libostrana.so.1",
                          "/p/lib/x86_64-linux-gnu/libostrana.so.1", "/p/lib/libostrana.so.1",
                          "/p/lib64/libostrana.so.1"])

    def test_a_prefix_finds_its_own_library(self):
        # the layout of cmake --install: the package in lib/python3/dist-packages, the library in lib
        root = tempfile.mkdtemp(prefix="ostrana-prefix-")
        self.addCleanup(shutil.rmtree, root, True)
        packages = os.path.join(root, "lib", "python3", "dist-packages")
        shutil.copytree(os.path.dirname(ostrana.__file__), os.path.join(packages, "ostrana"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        installed = os.path.join(root, "lib", "libostrana.so.1")
        shutil.copy(LIBRARY, installed)
        env = dict(os.environ, PYTHONPATH=packages, LD_LIBRARY_PATH="")
        env.pop("OSTRANA_LIBRARY", None)
        show = "import ostrana; print(ostrana.__file__); print(ostrana.Library().path)"
        run = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.split(), [os.path.join(packages, "ostrana", "__init__.py"), installed])


class PathBytes(unittest.TestCase):
    """The bytes of an image path as the library gets them."""

    def test_windows_paths_go_in_the_ansi_code_page_or_else_utf8(self):
        from ostrana.library import _path_bytes
        name = "C:\\Users\\J\u00fcrgen\\firmware.hex"
        got = _path_bytes(name, platform="win32")
        try:
            ansi = name.encode("mbcs")
        except LookupError:  # no "mbcs" codec off Windows: the UTF-8 the library also opens
            ansi = None
        self.assertEqual(got, ansi if ansi is not None else name.encode("utf-8"))
        self.assertEqual(_path_bytes("C:\\x\\loader.hex", platform="win32"), b"C:\\x\\loader.hex")
        self.assertEqual(_path_bytes(b"C:\\J\xfcrgen", platform="win32"), b"C:\\J\xfcrgen", "bytes pass as they are")
        self.assertEqual(_path_bytes("/home/j\u00fcrgen/a.hex", platform="linux"), os.fsencode("/home/j\u00fcrgen/a.hex"))


if __name__ == "__main__":
    unittest.main()
