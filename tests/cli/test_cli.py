"""The ostrana command line driven as a user would, against the controller simulator."""

import json
import os
import pty
import re
import select
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SAMPLES = os.path.join(ROOT, "samples")
LOADER = os.path.join(SAMPLES, "loader.hex")
FIRMWARE = os.path.join(SAMPLES, "firmware.hex")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "imagetool"))

import ostrana_image  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import image_cases  # noqa: E402
from com_links import com_link  # noqa: E402
from image_identity import file_identity  # noqa: E402
from simrun import Sim, required_path  # noqa: E402

CLI = required_path("OSTRANA_CLI")
LIBRARY = required_path("OSTRANA_LIBRARY")
SIM = required_path("OSTRANA_SIM")


class CliCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.sims = []
        self.env = dict(os.environ, OSTRANA_COM_DIR=self.dir, OSTRANA_LIBRARY=LIBRARY, OSTRANA_SIM=SIM)

    def tearDown(self):
        for s in self.sims:
            s.stop()
        self.tmp.cleanup()

    def sim(self, com=1, extra=()):
        s = Sim(SIM, self.dir, com, extra)
        self.sims.append(s)
        return s

    def run_cli(self, *args, timeout=120):
        return subprocess.run([CLI] + list(args), capture_output=True, text=True, env=self.env, timeout=timeout)


class HelpAndUsage(CliCase):
    def test_help_of_every_command(self):
        top = self.run_cli("--help")
        self.assertEqual(top.returncode, 0)
        for cmd in ("flash", "check", "ports", "scan", "exercise", "term", "demo"):
            self.assertIn("\n  %s " % cmd, top.stdout)
            with self.subTest(cmd):
                r = self.run_cli(cmd, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Usage: ostrana " + cmd), r.stdout)
                self.assertIn("Exit codes", r.stdout)
        flash_help = self.run_cli("flash", "--help").stdout
        for code in range(9):
            self.assertRegex(flash_help, r"\n  %d  \w" % code)

    def test_bad_usage_exits_1(self):
        cases = [
            (),
            ("nonsense",),
            ("flash",),
            ("flash", "--port", "1", LOADER),
            ("flash", "--port", "1", "--baud", "115200", LOADER, FIRMWARE),
            ("flash", "--port", "12", LOADER, FIRMWARE),
            ("flash", "--port", "ttyUSB0", LOADER, FIRMWARE),
            ("flash", "--port", "usb:04:6001", LOADER, FIRMWARE),
            ("flash", "--port", "usb-serial:NO-SUCH-ADAPTER", LOADER, FIRMWARE),
            ("flash", "--port", "5,5", LOADER, FIRMWARE),
            ("flash", "--port", "COM2, 2", LOADER, FIRMWARE),
            ("flash", "--port", "1,", LOADER, FIRMWARE),
            ("flash", "-p", "1", "--answer-timeout", "soon", LOADER, FIRMWARE),
            ("flash", "-p", "1", "--answer-timeout", "2", LOADER, FIRMWARE),
            ("flash", "-p", "1", "--json", "--lines", LOADER, FIRMWARE),
            ("flash", "-p", "1", "--reply-wait", "soon", LOADER, FIRMWARE),
            ("flash", "-p", "1,2", "--trace", "t.txt", LOADER, FIRMWARE),
            ("ports", "extra"),
            ("flash", "--port", "1", "--bogus", LOADER, FIRMWARE),
            ("scan", "--max", "256"),
            ("scan", "--max", "0"),
            ("exercise",),
            ("term", "--port", "1"),
            ("term", "--port", "1", "--text", "A", "--hex", "41"),
            ("term", "--port", "1", "--hex", "4"),
            ("term", "--port", "1", "--text", "\\q"),
            ("demo", "extra"),
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(r.stderr.strip())
        self.env["OSTRANA_ANSWER_TIMEOUT"] = "3"  # the variable obeys the option's least value
        r = self.run_cli("flash", "-p", "1", LOADER, FIRMWARE)
        del self.env["OSTRANA_ANSWER_TIMEOUT"]
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("OSTRANA_ANSWER_TIMEOUT takes a number of seconds, at least 5", r.stderr)

    def test_a_usage_error_under_json_is_a_json_line_too(self):
        cases = [
            ("flash", "--json"),
            ("flash", "--json", "--port", "1", "--bogus", LOADER, FIRMWARE),
            ("flash", "--json", "-p", "1", "--answer-timeout", "3", LOADER, FIRMWARE),
            ("flash", "--json", "-q", "-p", "1", LOADER, FIRMWARE),
            ("ports", "--json", "extra"),
            ("scan", "--json", "--max", "0"),
            ("check", "--json", LOADER),
            ("check", "--json", "-q", LOADER, FIRMWARE),
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                said = r.stderr.strip().split(": ", 1)[1]
                self.assertEqual([json.loads(l) for l in r.stdout.splitlines()],
                                 [{"event": "result", "exit_code": 1, "message": said}])
        # without --json, or after "--", nothing but the words on stderr
        for args in (("flash", "--bogus"), ("check", "--", "--json")):
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)

    def test_quiet_and_verbose_where_flash_takes_them(self):
        r = self.run_cli("check", "-q", LOADER, FIRMWARE)
        self.assertEqual((r.returncode, r.stdout), (0, "both images can be sent\n"), r.stderr)
        r = self.run_cli("check", "--quiet", LOADER, os.devnull)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "the update would refuse these images; nothing would be sent")
        self.assertRegex(r.stdout, r"^firmware %s refused: " % os.devnull)
        r = self.run_cli("check", "-q", FIRMWARE, FIRMWARE)  # a warning is not left out
        self.assertRegex(r.stdout, r"^warning: loader image %s looks like a firmware image" % FIRMWARE)
        for args in (("demo", "-q", "--lines"),):
            with self.subTest(args=args):
                self.assertEqual(self.run_cli(*args).returncode, 1)

    def test_the_same_port_twice_through_a_link(self):
        s = self.sim(com=1)
        r = self.run_cli("flash", "--port", "1," + s.slave, LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("the same port twice", r.stderr)

    def test_version_is_the_projects(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(ostrana VERSION (\S+)", f.read()).group(1)
        r = self.run_cli("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "ostrana %s\n" % version))

    def test_file_and_port_problems(self):
        missing = os.path.join(self.dir, "missing.hex")
        r = self.run_cli("flash", "--port", "1", LOADER, missing)
        self.assertEqual(r.returncode, 3)
        self.assertIn("missing.hex: no such file", r.stderr)
        r = self.run_cli("flash", "--port", "1", self.dir, FIRMWARE)
        self.assertEqual(r.returncode, 3)
        self.assertIn("is a directory", r.stderr)
        cut = os.path.join(self.dir, "cut.hex")
        with open(FIRMWARE, "rb") as f, open(cut, "wb") as g:
            g.write(f.read().replace(b"\x03", b""))
        r = self.run_cli("flash", "--port", "1", LOADER, cut)
        self.assertEqual(r.returncode, 3)
        self.assertIn("%s: ends before its ETX" % cut, r.stderr)
        r = self.run_cli("flash", "--port", "COM12", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 1)
        self.assertIn("port COM12: the library opens COM1 to COM9 only; give the device path instead", r.stderr)
        r = self.run_cli("flash", "--port", "4", LOADER, FIRMWARE)  # no link COM4 in the directory
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot open COM4: %s/COM4: no such device" % self.dir, r.stderr)
        os.symlink(os.path.join(self.dir, "ttyUSB7"), com_link(self.dir, 5))
        os.symlink(FIRMWARE, com_link(self.dir, 6))
        for port, words in (("5", "which does not exist (a dangling link"), ("6", "COM6: not a serial device")):
            with self.subTest(port=port):
                r = self.run_cli("flash", "--port", port, LOADER, FIRMWARE)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(words, r.stderr)

    def test_a_port_held_by_another_program(self):
        import fcntl
        s = self.sim(com=2)
        fd = os.open(s.slave, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as another serial program does
            r = self.run_cli("flash", "--port", "2", LOADER, FIRMWARE)
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot open COM2: %s/COM2: held by another program" % self.dir, r.stderr)
        # the exclusive mode of a tty, which root's open passes: still another program's
        fd = os.open(s.slave, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.ioctl(fd, termios.TIOCEXCL)
            r = self.run_cli("flash", "--port", "2", LOADER, FIRMWARE)
        finally:
            fcntl.ioctl(fd, termios.TIOCNXCL)
            os.close(fd)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot open COM2: %s/COM2: held by another program" % self.dir, r.stderr)
        self.assertNotIn("opens now", r.stderr)
        r = self.run_cli("flash", "--port", "/dev/null", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot open /dev/null: not a tty", r.stderr)
        r = self.run_cli("flash", "--port", "1", "--library", os.path.join(self.dir, "none.so"), LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot load the library", r.stderr)


TIOCGEXCL = 0x80045440


def exclusive(path):
    """Whether the tty at path is in exclusive mode (root opens it all the same)."""
    import fcntl
    import struct
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0] != 0
    finally:
        os.close(fd)


HOLD_EXCLUSIVE = ("import os, sys, termios, fcntl, time\n"
                  "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                  "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                  "print('held', flush=True)\n"
                  "time.sleep(60)\n")


class ExclusiveMode(CliCase):
    """A tty left in exclusive mode by a holder that was killed, and one held by a live program."""

    def hold(self, path):
        holder = subprocess.Popen([sys.executable, "-c", HOLD_EXCLUSIVE, path], stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        return holder

    def test_a_stale_hold_is_told_and_cleared_a_live_one_named(self):
        master, slave = os.openpty()  # the master keeps the line alive after its holder died
        path = os.ttyname(slave)
        os.close(slave)
        try:
            holder = self.hold(path)
            r = self.run_cli("flash", "--port", path, LOADER, FIRMWARE)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertRegex(r.stderr, r"%s: held by another program in exclusive mode \(open in python3? \(pid %d\)\): close that program"
                             % (path, holder.pid))
            holder.kill()  # dies without clearing the mode
            holder.wait()
            holder.stdout.close()
            self.assertTrue(exclusive(path), "the case proves nothing: the mode went with the holder")
            r = self.run_cli("flash", "--port", path, LOADER, FIRMWARE)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("%s: left in exclusive mode by a program that has ended (no process has it open): "
                          "clear the mode with 'ostrana ports --unlock %s'" % (path, path), r.stderr)
            r = self.run_cli("ports", "--unlock", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("left by a program that has ended is cleared", r.stdout)
            self.assertFalse(exclusive(path))
            self.assertIn("nothing to clear", self.run_cli("ports", "--unlock", path).stdout)
        finally:
            os.close(master)

    def test_a_line_kept_open_by_the_simulator_names_it_and_unlock_clears_the_mode(self):
        s = self.sim(com=2)
        holder = self.hold(s.slave)
        holder.kill()
        holder.wait()
        holder.stdout.close()
        r = self.run_cli("flash", "--port", "2", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("held by another program in exclusive mode (open in ostrana-sim (pid ", r.stderr)
        self.assertIn("'ostrana ports --unlock %s/COM2 --force' as root clears it" % self.dir, r.stderr)
        r = self.run_cli("ports", "--unlock", "2")  # nothing tells whose the mode is: the holder is named
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr, r"not cleared: ostrana-sim \(pid %d\) has it open" % s.proc.pid)
        self.assertTrue(exclusive(s.slave))
        r = self.run_cli("ports", "--unlock", "2", "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"the exclusive mode is cleared; ostrana-sim \(pid \d+\) still has it open")
        r = self.run_cli("flash", "--port", "2", "-q", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 0, r.stderr)


    def test_the_mode_of_a_running_flash_is_left_unless_forced(self):
        s = self.sim(com=3, extra=["--silent-erase", "D"])
        p = subprocess.Popen([CLI, "flash", "-q", "--port", "3", LOADER, FIRMWARE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=self.env)
        try:
            deadline = time.monotonic() + 60
            while "cmd EFD" not in s.transcript_text():
                self.assertLess(time.monotonic(), deadline, "the erase of D never came")
                time.sleep(0.05)
            self.assertTrue(exclusive(s.slave), "the case proves nothing: the flash holds no exclusive mode")
            r = self.run_cli("ports", "--unlock", "3")
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"not cleared: .*ostrana \(pid %d\).* has it open, and the exclusive mode "
                             r"may be its own: close that program and try again" % p.pid)
            self.assertTrue(exclusive(s.slave), "the running flash lost its exclusive mode")
            r = self.run_cli("ports", "--force")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        finally:
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=30)
        self.assertEqual(p.returncode, 8)

class Check(CliCase):
    """ostrana check: the library's own reader, against the shared table of image cases."""

    def check_json(self, loader, firmware):
        # The reader's rules alone: a firmware image with no block is the library's to take.
        r = self.run_cli("check", "--json", "--allow-empty", loader, firmware)
        events = [json.loads(line) for line in r.stdout.splitlines()]
        return r, events

    def test_shared_cases(self):
        for case in image_cases.CASES:
            with self.subTest(case.name):
                loader, firmware = image_cases.pair(case)
                r, events = self.check_json(loader.write(self.dir), firmware.write(self.dir))
                self.assertEqual([e["event"] for e in events], ["image", "image", "result"], r.stdout)
                image = events[0 if case.role == "loader" else 1]
                self.assertEqual(image["role"], case.role)
                self.assertEqual(image["file"], case.write(self.dir))
                self.assertEqual(image["ok"], case.ok, image["reason"])
                self.assertEqual(events[2]["ok"], case.ok)
                self.assertEqual(r.returncode, 0 if case.ok else 3, r.stderr)
                if not case.ok:
                    self.assertIn(case.reason, image["reason"])
                    continue
                self.assertIsNone(image["reason"])
                self.assertEqual(image["bytes"], len(case.data))
                expected = [{"address": "0x%06X" % a, "end": "0x%06X" % (a + len(d) // 2 - 1), "words": len(d) // 2}
                            for a, d in case.blocks]
                self.assertEqual(image["blocks"], expected)
                entry = image_cases.FIRMWARE_ENTRY if case.role == "firmware" else image_cases.LOADER_ENTRY
                self.assertEqual(image["entry"], "0x%06X" % entry)

    def test_text_and_the_hints_for_foreign_files(self):
        r = self.run_cli("check", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("firmware %s: 4132 data bytes, entry point 0x3F7FF6, 5 blocks" % FIRMWARE, r.stdout)
        self.assertIn("  block 1: words 0x3F4000-0x3F412B, 300 words", r.stdout)
        self.assertEqual(r.stdout.splitlines()[-1], "both images can be sent")
        ihex = os.path.join(self.dir, "app.hex")
        with open(ihex, "w") as f:
            f.write(":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n")
        raw = os.path.join(self.dir, "app.bin")
        with open(raw, "wb") as f:
            f.write(bytes(range(256)) * 4)
        tool = os.path.join(ROOT, "tools", "imagetool", "ostrana_image.py")  # a program of the build tree: the sources'
        for path, hint in ((ihex, "Intel HEX file; make an image of it with %s from-intel-hex %s" % (tool, ihex)),
                           (raw, "raw binary; make an image of it with %s from-binary %s --address WORD_ADDRESS"
                                 % (tool, raw))):
            with self.subTest(path):
                r = self.run_cli("check", LOADER, path)
                self.assertEqual(r.returncode, 3)
                self.assertIn(hint, r.stdout)
                r = self.run_cli("flash", "--port", "1", LOADER, path)
                self.assertEqual(r.returncode, 3)
                self.assertIn("ostrana flash: firmware image %s: " % path, r.stderr)
                self.assertIn(hint, r.stderr)

    def test_a_firmware_image_with_no_block_needs_allow_empty(self):
        empty = next(c for c in image_cases.CASES if c.name == "no_blocks")
        path = empty.write(self.dir)
        r = self.run_cli("check", LOADER, path)
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertIn("holds no block: the update would erase every sector and program nothing", r.stdout)
        self.assertIn("--allow-empty", r.stdout.splitlines()[-1])
        events = [json.loads(line) for line in self.run_cli("check", "--json", LOADER, path).stdout.splitlines()]
        self.assertIn("holds no block", events[1]["warning"])
        self.assertEqual((events[1]["ok"], events[2]["ok"]), (True, False))
        self.assertEqual(self.run_cli("check", "--allow-empty", LOADER, path).returncode, 0)
        s = self.sim()
        r = self.run_cli("flash", "--port", "1", LOADER, path)
        self.assertEqual(r.returncode, 3)
        self.assertIn("ostrana flash: firmware image %s holds no block" % path, r.stderr)
        r = self.run_cli("flash", "--port", "1", "--allow-empty", "-q", LOADER, path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning: firmware image %s holds no block" % path, r.stderr)

    def test_images_whose_blocks_lie_where_the_update_cannot_put_them_are_warned_of(self):
        def image(name, blocks, entry):
            path = os.path.join(self.dir, name + ".hex")
            ostrana_image.write_image(path, blocks, entry)
            return path
        in_b = (0x3F4000, b"\x12\x34")
        in_f = image("in_f", [in_b, (0x3E4000, bytes(8))], image_cases.FIRMWARE_ENTRY)
        past_a = image("past_a", [(0x3F7FFE, bytes(8))], image_cases.FIRMWARE_ENTRY)
        below_j = image("below_j", [(0x3D7FFF, bytes(4)), in_b], image_cases.FIRMWARE_ENTRY)
        ram_loader_in_flash = image("half", [(0x8000, bytes(4)), (0x3F6000, bytes(4))], 0x8000)
        # (loader, firmware, pieces of the loader's warning, of the firmware's)
        cases = [
            (LOADER, FIRMWARE, [], []),
            (FIRMWARE, LOADER, ["loader image %s looks like a firmware image: all 5 of its blocks lie in the flash "
                                "(words 0x3D8000-0x3F7FFF)" % FIRMWARE, "judged by its block addresses",
                                "swapped"],
             ["firmware image %s: all 3 of its blocks lie outside the nine sectors the update erases" % LOADER,
              "without sector F, 0x3E4000-0x3E7FFF", "the first block 1 at words 0x008000-0x0081FF",
              "it looks like a loader image (judged by its block addresses)"]),
            (LOADER, in_f, [], ["1 of its 2 blocks lies outside", "block 2 at words 0x3E4000-0x3E4003"]),
            (LOADER, past_a, [], ["its one block lies outside", "block 1 at words 0x3F7FFE-0x3F8001"]),
            (LOADER, below_j, [], ["1 of its 2 blocks lies outside", "block 1 at words 0x3D7FFF-0x3D8000"]),
            (ram_loader_in_flash, FIRMWARE, ["1 of its 2 blocks lies in the flash"], []),
        ]
        for loader, firmware, loader_says, firmware_says in cases:
            with self.subTest(loader=os.path.basename(loader), firmware=os.path.basename(firmware)):
                r = self.run_cli("check", loader, firmware)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)  # a warning, not a refusal
                warnings = [l for l in r.stdout.splitlines() if l.startswith("  warning: ")]
                self.assertEqual(len(warnings), bool(loader_says) + bool(firmware_says), r.stdout)
                events = [json.loads(l) for l in self.run_cli("check", "--json", loader, firmware).stdout.splitlines()]
                for event, pieces in ((events[0], loader_says), (events[1], firmware_says)):
                    if not pieces:
                        self.assertIsNone(event["warning"])
                    for piece in pieces:
                        self.assertIn(piece, event["warning"])
                        self.assertTrue(any(piece in w for w in warnings), piece)
                if "looks like a loader" not in "".join(firmware_says):
                    self.assertNotIn("looks like a loader", r.stdout)

    def test_a_long_block_list_is_summarised(self):
        blocks = [(0x3F0000 + 2 * k, b"\x12\x34") for k in range(5000)]
        path = os.path.join(self.dir, "many.hex")
        with open(path, "wb") as f:
            f.write(ostrana_image.ascii_hex(ostrana_image.boot_table(blocks, image_cases.FIRMWARE_ENTRY)))
        r = self.run_cli("check", LOADER, path)
        self.assertEqual(r.returncode, 0, r.stdout)
        firmware_part = r.stdout[r.stdout.index("firmware " + path):]
        listed = [line for line in firmware_part.splitlines() if line.startswith("  block ")]
        self.assertEqual(len(listed), 40)
        self.assertTrue(listed[-1].startswith("  block 5000: words 0x3F270E-0x3F270E"), listed[-1])
        self.assertIn("  ... 4960 blocks not listed ...", r.stdout)
        image = [json.loads(line) for line in self.run_cli("check", "--json", LOADER, path).stdout.splitlines()][1]
        self.assertEqual((len(image["blocks"]), image["block_count"]), (40, 5000))

    def test_flash_names_the_file_and_the_reason(self):
        cut = next(c for c in image_cases.CASES if c.name == "cut_inside_a_block")
        path = cut.write(self.dir)
        s = self.sim()
        r = self.run_cli("flash", "--port", "1", LOADER, path)
        self.assertEqual(r.returncode, 3)
        self.assertIn("ostrana flash: firmware image %s: %s" % (path, cut.reason), r.stderr)
        s.stop()
        with open(s.transcript) as f:
            self.assertNotIn(" host ", f.read(), "bytes were sent for a refused image")


class FlashCase(CliCase):
    """What the flash tests share; each subclass is a CTest test of its own, run beside the others."""

    def check_flash(self, sim):
        sim.stop()
        _, blocks = ostrana_image.read_image(FIRMWARE)
        self.assertEqual(sim.flash_runs(), [b for b in sorted(blocks)])


# An update that ends well, through the ways of naming the port and the rate.
class Flash(FlashCase):
    def test_flash_through_a_device_path(self):
        s = self.sim(com=3)
        env = dict(self.env)
        del env["OSTRANA_COM_DIR"]  # the device path alone must lead there
        r = subprocess.run([CLI, "flash", "--port", s.link, LOADER, FIRMWARE], capture_output=True,
                           text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[-1], r"^update complete \(\d+\.\d s\)$")
        for phase in ("phase 1/4 loader", "phase 2/4 identify", "phase 3/4 erase", "phase 4/4 program"):
            self.assertTrue(any(l.startswith(phase) for l in lines), phase)
        self.assertTrue(any("/1594 bytes" in l for l in lines))
        self.assertTrue(any("/4132 bytes" in l for l in lines))
        # plain lines: no bar, no carriage returns
        self.assertNotIn("\r", r.stdout)
        self.assertNotIn("[#", r.stdout)
        self.check_flash(s)

    def test_flash_reads_short_replies_to_their_end(self):
        # "OK\r" where five bytes are asked for: read the full way, each of the sample's some 64 data
        # and write exchanges would wait out its 550 ms time-out (over 30 s); the CLI reads to the end
        s = self.sim(com=4, extra=["--short-replies"])
        started = time.monotonic()
        r = self.run_cli("flash", "--port", "4", "--lines", LOADER, FIRMWARE)
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertLess(took, 20, "the replies were waited for to their time-outs")
        self.check_flash(s)

    def test_quiet_with_the_port_and_rate_from_the_environment(self):
        s = self.sim(com=2, extra=["--baud", "19200"])
        env = dict(self.env, OSTRANA_PORT="2", OSTRANA_BAUD="19200")
        r = subprocess.run([CLI, "flash", "-q", LOADER, FIRMWARE], capture_output=True, text=True, env=env,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^update complete \(\d+\.\d s\)\n$")
        self.check_flash(s)
        r = subprocess.run([CLI, "flash", LOADER, FIRMWARE], capture_output=True, text=True,
                           env=dict(env, OSTRANA_BAUD="115200"), timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("OSTRANA_BAUD takes", r.stderr)

    def test_a_closed_pipe_does_not_end_the_update(self):
        s = self.sim()
        p = subprocess.Popen([CLI, "flash", "--port", "1", LOADER, FIRMWARE], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=self.env)
        p.stdout.readline()
        p.stdout.close()  # as "| head -1" does
        self.assertEqual(p.wait(timeout=120), 0)
        self.check_flash(s)


# What an update shows: the bar, several ports, JSON, the wire trace.
class FlashOutput(FlashCase):
    def test_the_bar_fits_the_terminal(self):
        s = self.sim()
        master, slave = pty.openpty()
        p = subprocess.Popen([CLI, "flash", "--port", "1", LOADER, FIRMWARE], stdout=slave, stderr=slave,
                             env=dict(self.env, COLUMNS="40"))
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        text = out.decode("ascii", "replace")
        self.assertIn("[#", text)  # the bar, narrowed
        bars = re.findall(r"\r\x1b\[K([^\r\n]*)", text)
        self.assertTrue(bars)
        for bar in bars:
            self.assertLessEqual(len(bar), 39, repr(bar))
        self.check_flash(s)

    def test_several_ports_at_once(self):
        good = self.sim(com=1)
        bad = self.sim(com=2, extra=["--no-a-echo"])
        other = self.sim(com=3)
        self.sim(com=4, extra=["--die-at-cmd", "EFC"])  # its line goes away in the erase
        r = self.run_cli("flash", "--port", "1, 2," + other.link + ",4", LOADER, FIRMWARE, timeout=180)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)  # the first port that failed
        table = r.stdout[r.stdout.index("\nport"):].splitlines()[2:]
        self.assertEqual(len(table), 4, r.stdout)
        self.assertRegex(table[0], r"^1 +0 +\d+\.\d s +update complete$")
        self.assertRegex(table[1], r"^2 +4 .*phase 1 failed: the ROM boot loader did not echo")
        self.assertRegex(table[2], r"^%s +0 .*update complete$" % other.link)
        self.assertRegex(table[3], r"^4 +6 .*the line went away during phase 3 \(adapter unplugged")
        # progress lines per port while they ran
        self.assertIn("1: phase 4/4 program", r.stdout)
        self.assertIn("%s: phase 4/4 program" % other.link, r.stdout)
        self.assertIn("2: what to do: no echo of \"A\"", r.stderr)
        self.check_flash(good)
        self.check_flash(other)
        bad.stop()

    def test_json_of_one_port_and_of_several(self):
        s = self.sim(com=1)
        r = self.run_cli("flash", "--json", "-p", "1", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        objects = [json.loads(line) for line in r.stdout.splitlines()]
        progress = [o for o in objects if o["event"] == "progress"]
        self.assertEqual(sorted({o["state"] for o in progress}), [1, 2, 3, 4])
        self.assertEqual({o["port"] for o in progress}, {"1"})
        self.assertIn({"loader", "identify", "erase", "program"}, [{o["state_word"] for o in progress}])
        final = objects[-1]
        self.assertEqual({k: final[k] for k in ("event", "port", "state", "state_word", "result", "result_word",
                                                 "loader", "firmware", "exit_code")},
                         {"event": "result", "port": "1", "state": 5, "state_word": "complete", "result": 1,
                          "result_word": "completed", "loader": LOADER, "firmware": FIRMWARE, "exit_code": 0})
        self.assertGreater(final["seconds"], 0)
        self.assertNotIn("advice", final)
        # which images went onto the controller: their sizes and SHA-256, as sha256sum has them
        identity = file_identity(LOADER, FIRMWARE)
        self.assertEqual({k: final[k] for k in identity}, identity)
        notes = [o["text"] for o in objects if o["event"] == "note"]
        self.assertIn("firmware %s: %d bytes, sha256 %s" % (FIRMWARE, identity["firmware_bytes"],
                                                            identity["firmware_sha256"]), notes)
        self.check_flash(s)

        self.sim(com=2)
        self.sim(com=3, extra=["--bad-echo-at", "3"])
        r = self.run_cli("flash", "--json", "-p", "2,3,4", LOADER, FIRMWARE, timeout=180)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        objects = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual({o["port"] for o in objects if o["event"] == "progress"}, {"2", "3"})
        results = {o["port"]: o for o in objects if o["event"] == "result"}
        self.assertEqual((results["2"]["state"], results["2"]["result"], results["2"]["exit_code"]), (5, 1, 0))
        self.assertEqual((results["3"]["state"], results["3"]["result_word"], results["3"]["exit_code"]),
                         (-1, "bad echo", 4))
        self.assertIn("line noise", results["3"]["advice"])
        self.assertEqual(results["4"]["exit_code"], 2)
        self.assertIn("COM4", results["4"]["message"])
        summary = objects[-1]
        self.assertEqual(summary["event"], "summary")
        self.assertEqual(summary["exit_code"], 4)  # the first port, in the order given, that failed
        self.assertEqual([p["port"] for p in summary["ports"]], ["2", "3", "4"])
        for port in summary["ports"]:
            self.assertEqual({k: port[k] for k in identity}, identity)

    def test_a_missing_file_in_json(self):
        r = self.run_cli("flash", "--json", "-p", "1", LOADER, os.path.join(self.dir, "none.hex"))
        self.assertEqual(r.returncode, 3)
        final = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((final["event"], final["result"], final["exit_code"]), ("result", -1, 3))
        self.assertIn("no such file", final["message"])

    def test_wire_trace_through_a_pseudo_terminal(self):
        s = self.sim(com=3)
        trace = os.path.join(self.dir, "trace.txt")
        r = self.run_cli("flash", "--port", s.slave, "--trace", trace, "-b", "19200", LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[0].startswith("# ostrana wire trace of " + s.slave))
        self.assertIn("# line 38400", lines[1])
        self.assertRegex("\n".join(lines), r"\n[\d.]+ # line 19200\n")  # the rate the library set, followed
        entries = [l.split() for l in lines if not l.startswith("#") and "#" not in l]
        times = [float(e[0]) for e in entries]
        self.assertEqual(times, sorted(times))
        sent = bytes(int(b, 16) for e in entries if e[1] == ">" for b in e[2:])
        received = bytes(int(b, 16) for e in entries if e[1] == "<" for b in e[2:])
        self.assertTrue(sent.startswith(b"A"))
        self.assertTrue(received.startswith(b"A"))  # the ROM's echo
        self.assertIn(b"EFA\r", sent)
        self.assertIn(b"C:0105", received)
        self.assertFalse(exclusive(s.slave), "the relay left the device in exclusive mode")
        self.check_flash(s)


# How an update that fails or is stopped ends: its words, exit codes and advice.
class FlashFailures(FlashCase):
    def test_failures_in_words_and_exit_codes(self):
        cases = [
            (["--no-a-echo"], 4, "phase 1 failed: the ROM boot loader did not echo the opening \"A\" (-4)",
             "is the controller in its ROM boot mode"),
            (["--bad-echo-at", "7"], 4, "phase 1 failed: a loader byte came back wrong (-5)", "line noise"),
            (["--bad-id", "5"], 5, "phase 2 failed: the loader did not identify itself", "is LOADER the loader"),
            (["--refuse-erase", "C"], 6, "phase 3 failed: the erase of a flash sector was not answered \"OK\"",
             "left erased: reset it into its ROM boot mode and flash again"),
            (["--refuse-frame", "3"], 7, "phase 4 failed: a data block was refused", "may not fit the device's memory"),
        ]
        for extra, code, words, advice in cases:
            with self.subTest(extra=extra):
                s = Sim(SIM, self.dir, 1, extra)
                try:
                    r = self.run_cli("flash", "--port", "1", LOADER, FIRMWARE)
                finally:
                    s.stop()
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(words, r.stdout.splitlines()[-1])
                self.assertIn("what to do: ", r.stderr)
                self.assertIn(advice, r.stderr)
                if code == 7:  # where the refusal came, not the last progress polled before it
                    self.assertIn("a write at 9 % of the firmware", r.stderr)

    def test_swapped_images_do_not_end_as_an_update(self):
        # The firmware image sent as the loader: the simulator's ROM runs it, as a controller
        # would, and nothing answers after it; the flash is left as it was.
        s = self.sim()
        try:
            r = self.run_cli("flash", "--port", "1", FIRMWARE, LOADER)
        finally:
            s.stop()
        self.assertEqual(r.returncode, 5, r.stdout + r.stderr)
        self.assertIn("ostrana flash: warning: loader image %s looks like a firmware image" % FIRMWARE, r.stderr)
        self.assertIn("ostrana flash: warning: firmware image %s: all 3 of its blocks lie outside" % LOADER, r.stderr)
        self.assertNotIn("update complete", r.stdout)
        self.assertIn("phase 2 failed: the loader did not identify itself", r.stdout.splitlines()[-1])
        self.assertIn("rom started a program that is no known loader", s.transcript_text())
        self.assertEqual(s.flash_runs(), [])

    def test_an_erase_that_ended_early(self):
        # a refused erase of G to J fails the update in phase 3, naming the sectors left unerased
        for refused, unerased, words in (("H", ["H", "I", "J"], "sectors H to J are not erased"),
                                         ("J", ["J"], "sector J is not erased")):
            with self.subTest(refused=refused):
                s = Sim(SIM, self.dir, 1, ["--refuse-erase", refused])
                try:
                    r = self.run_cli("flash", "--json", "--port", "1", LOADER, FIRMWARE)
                finally:
                    s.stop()
                self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
                final = json.loads(r.stdout.splitlines()[-1])
                self.assertEqual((final["state"], final["result"], final["result_word"], final["exit_code"]),
                                 (-3, -8, "erase ended early", 6))
                self.assertEqual((final["erase_ended_at"], final["unerased_sectors"], final["no_sectors_g_j"]),
                                 (refused, unerased, False))
                self.assertEqual(final["message"], "phase 3 failed: sector %s did not answer its erase \"OK\": %s (-8)"
                                 % (refused, words))
                self.assertIn("--no-sectors-g-j", final["advice"])
                if refused == "H":
                    self.assertNotIn("cmd EFI", s.transcript_text(), "the erase goes no further")
        # several ports: each child tells its parent where its update ended
        self.sim(com=5, extra=["--refuse-erase", "G"])
        self.sim(com=6)
        r = self.run_cli("flash", "--port", "5,6", LOADER, FIRMWARE, timeout=180)
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        table = r.stdout[r.stdout.index("\nport"):].splitlines()[2:]
        self.assertRegex(table[0], r'^5 +6 .*phase 3 failed: sector G did not answer its erase "OK": sectors G to J '
                                   r'are not erased \(-8\)$')
        self.assertRegex(table[1], r"^6 +0 .*update complete$")

        # the part has no sectors G to J (a firmware with no block there): the refusal passes, and
        # where the erase seems to have ended is told, not failed; a sound erase claims nothing (the
        # erases take long enough to be polled)
        _, blocks = ostrana_image.read_image(FIRMWARE)
        firmware = os.path.join(self.dir, "a-to-e.hex")
        ostrana_image.write_image(firmware, [b for b in blocks if b[0] >= 0x3E4000])
        self.sim(com=2, extra=["--refuse-erase", "H", "--erase-ms", "250"])
        self.sim(com=3, extra=["--erase-ms", "250"])
        r = self.run_cli("flash", "--no-sectors-g-j", "--json", "--port", "2,3", LOADER, firmware, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        results = {o["port"]: o for o in map(json.loads, r.stdout.splitlines()) if o["event"] == "result"}
        self.assertEqual({p: (o["state"], o["result"], o["erase_ended_at"], o["unerased_sectors"], o["no_sectors_g_j"])
                          for p, o in results.items()},
                         {"2": (5, 1, "H", ["H", "I", "J"], True), "3": (5, 1, None, [], True)})
        self.assertIn("the erase seems to have ended at sector H (--no-sectors-g-j)", results["2"]["message"])
        self.assertEqual(results["3"]["message"], "update complete")
        self.sim(com=4, extra=["--refuse-erase", "G", "--erase-ms", "250"])
        r = self.run_cli("flash", "--no-sectors-g-j", "--port", "4", LOADER, firmware)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^update complete; the erase seems to have ended at sector G "
                         r"\(--no-sectors-g-j\): sectors G to J may not be erased \(\d+\.\d s\)$")

    def test_a_line_that_went_away_is_named(self):
        # the simulator closes its end of the line, as a pulled adapter or a dead controller does
        # also through the wire trace's relay, which must pass the hang-up on to the library
        trace = ["--trace", os.path.join(self.dir, "trace.txt")]
        cases = [(["--die-after", "500"], 1, 4, []), (["--die-at-cmd", "EFC"], 3, 6, []),
                 (["--die-at-cmd", "WD"], 4, 7, []), (["--die-at-cmd", "EFC"], 3, 6, trace)]
        for extra, phase, code, options in cases:
            with self.subTest(extra=extra, options=options):
                s = Sim(SIM, self.dir, 1, extra)
                try:
                    r = self.run_cli("flash", "-p", "1", *options, LOADER, FIRMWARE, timeout=60)
                finally:
                    s.stop()
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn("the line went away during phase %d (adapter unplugged or the controller lost power?)"
                              % phase, r.stdout.splitlines()[-1])
                self.assertNotIn("stopped", r.stdout.splitlines()[-1])
                self.assertIn("what to do: the device went away", r.stderr)
                for other in ("line noise", "may not fit", "no answer to"):
                    self.assertNotIn(other, r.stdout + r.stderr)

    def test_a_killed_controller_is_noticed_at_once(self):
        # killed while the erase waits: the watchdog (60 s) is not what ends it
        s = self.sim(extra=["--silent-erase", "D"])
        p = subprocess.Popen([CLI, "flash", "--json", "--port", "1", LOADER, FIRMWARE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=self.env)
        deadline = time.monotonic() + 60
        while "cmd EFD" not in s.transcript_text():
            self.assertLess(time.monotonic(), deadline, "the erase of D never came")
            time.sleep(0.05)
        killed = time.monotonic()
        s.proc.kill()
        out, err = p.communicate(timeout=50)
        self.assertLess(time.monotonic() - killed, 30)  # loose: well inside the 60 s watchdog
        self.assertEqual(p.returncode, 6, out + err)
        final = json.loads(out.splitlines()[-1])
        self.assertTrue(final["line_gone"])
        self.assertNotIn("stalled", final)
        self.assertIn("the line went away during phase 3", final["message"])
        self.assertIn("left erased", final["advice"])

    def test_ctrl_c_stops_in_the_erase(self):
        s = self.sim(extra=["--silent-erase", "D"])
        p = subprocess.Popen([CLI, "flash", "--port", "1", LOADER, FIRMWARE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=self.env)
        deadline = time.monotonic() + 60
        while "cmd EFD" not in s.transcript_text():
            self.assertLess(time.monotonic(), deadline, "the erase of D never came")
            self.assertIsNone(p.poll())
            time.sleep(0.05)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 8, out + err)
        self.assertIn("stopping the update", out)
        self.assertRegex(out.splitlines()[-1], r"^stopped by the host in phase 3 \(-7\)")


class FlashWatchdog(FlashCase):
    def test_the_watchdog_stops_a_silent_controller(self):
        cases = [
            (["--silent-erase", "C"], 6, "phase 3 failed: no answer to the erase of sector C for 5 s (stopped, -7)"),
            (["--silent-wd", "2"], 7, "phase 4 failed: no answer to a data frame or its write at"),
        ]
        for extra, code, words in cases:
            with self.subTest(extra=extra):
                s = Sim(SIM, self.dir, 1, extra)
                try:
                    r = self.run_cli("flash", "-p", "1", "--answer-timeout", "5", LOADER, FIRMWARE, timeout=90)
                finally:
                    s.stop()
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(words, r.stdout.splitlines()[-1])
                self.assertIn("left erased", r.stderr)


class LineTools(CliCase):
    def test_ports_and_scan_list_the_linked_ports(self):
        self.sim(com=2)
        five = self.sim(com=5)
        twelve = self.sim(com=12)
        os.symlink(os.path.join(self.dir, "ttyUSB7"), com_link(self.dir, 7))
        r = self.run_cli("ports")
        self.assertEqual(r.returncode, 0, r.stderr)
        linked = [l.split() for l in r.stdout.splitlines() if l.startswith("COM")]
        self.assertEqual([l[0] for l in linked], ["COM2", "COM5", "COM7", "COM12"])
        self.assertEqual(linked[1][1], five.slave)
        self.assertIn("(a dangling link)", r.stdout)
        ports = [json.loads(l) for l in self.run_cli("ports", "--json").stdout.splitlines()]
        by_com = {p["com"]: p for p in ports if p["event"] == "port" and p["com"]}
        self.assertEqual(by_com[5]["device"], five.slave)
        self.assertEqual(by_com[5]["com_link"], com_link(self.dir, 5))
        self.assertTrue(by_com[7]["dangling"])
        self.assertEqual((by_com[5]["port_arg"], by_com[5]["stable"]), ("5", True))  # what a script passes to --port
        # past COM9, which the library does not open, the word is the device, and flash takes it
        self.assertEqual(by_com[12]["port_arg"], twelve.slave)
        r = self.run_cli("flash", "-q", "-p", by_com[12]["port_arg"], LOADER, FIRMWARE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(ports[-1]["event"], "result")

        # what the bash completion offers after --port: the ports, never the words of the listing
        completion = os.path.join(os.path.dirname(CLI), "ostrana.bash")
        self.assertTrue(os.path.exists(completion), completion)
        script = 'source "$1"; COMP_WORDS=(ostrana flash --port ""); COMP_CWORD=3; _ostrana; printf "%s\\n" "${COMPREPLY[@]}"'
        r = subprocess.run(["bash", "-c", script, "bash", completion], capture_output=True, text=True, timeout=30,
                           env=dict(self.env, PATH=os.path.dirname(CLI) + os.pathsep + os.environ["PATH"]))
        offered = r.stdout.split()
        for word in ("2", "5", "7", five.slave):
            self.assertIn(word, offered, r.stdout + r.stderr)
        self.assertNotIn("serial", offered)
        self.assertNotIn("devices", offered)

        r = self.run_cli("scan", "--max", "9", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        probed = {p["com"]: p for p in map(json.loads, r.stdout.splitlines()) if p["event"] == "port" and p["com"]}
        self.assertTrue(probed[2]["opens"] and probed[5]["opens"])
        self.assertFalse(probed[7]["opens"])
        self.assertIn("dangling link", probed[7]["problem"])
        r = self.run_cli("scan", "--max", "9")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[lines.index(next(l for l in lines if l.startswith("COM5"))) + 1].strip(),
                         "can be opened")
        self.assertRegex(lines[-1], r"^\d+ of \d+ serial ports can be opened$")

    def test_completion_of_adapter_names_across_their_colons(self):
        # bash hands the word over in pieces split at each colon, and puts a reply in place of
        # what follows the last colon only
        completion = os.path.join(os.path.dirname(CLI), "ostrana.bash")
        listing = "5 usb-serial:AB12 usb-serial:CD34 usb:0403:6001 /dev/ttyUSB0"
        cases = [
            (["usb-serial", ":", "A"], ["AB12"]),
            (["usb-serial", ":"], ["AB12", "CD34"]),
            (["usb", ":", "0403", ":"], ["6001"]),
            (["u"], ["usb-serial:AB12", "usb-serial:CD34", "usb:0403:6001"]),
        ]
        for pieces, offered in cases:
            with self.subTest("".join(pieces)):
                words = " ".join(shlex.quote(w) for w in ["ostrana", "flash", "--port"] + pieces)
                script = ('source "$1"; listing=$2; ostrana() { echo "$listing"; }; '
                          'COMP_WORDS=(%s); COMP_CWORD=%d; _ostrana; printf "%%s\\n" "${COMPREPLY[@]}"'
                          % (words, 2 + len(pieces)))
                r = subprocess.run(["bash", "-c", script, "bash", completion, listing], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.stdout.split(), offered, r.stderr)

    def test_term_sends_and_shows_the_echo(self):
        rom = self.sim(com=1)
        r = self.run_cli("term", "--port", "1", "--text", "A", "--read", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sent 1 byte:      41", r.stdout)
        self.assertIn("received 1 byte:  41", r.stdout)
        self.assertIn('as text:           "A"', r.stdout)
        rom.stop()
        self.assertIn("cmd rom A", rom.transcript_text())

    def test_term_without_reply(self):
        line = self.sim(com=2)
        r = self.run_cli("term", "--port", "2", "--hex", "01 30 47 48 0d", "--read", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sent 5 bytes:     01 30 47 48 0D", r.stdout)
        self.assertIn("no reply within the read time-out", r.stdout)
        line.stop()
        text = line.transcript_text()
        self.assertIn("cmd select 1", text)
        self.assertIn("cmd GH", text)

    def test_term_interactive_on_a_terminal(self):
        rom = self.sim(com=1)
        log = os.path.join(self.dir, "session.log")
        master, slave = pty.openpty()
        p = subprocess.Popen([CLI, "term", "-p", "1", "-i", "--log", log], stdin=slave, stdout=slave, stderr=slave,
                             env=self.env)
        os.close(slave)
        out = b""

        def read_until(words, seconds=20, since=0):
            nonlocal out
            deadline = time.monotonic() + seconds
            while words not in out[since:]:
                self.assertLess(time.monotonic(), deadline, "%r never came: %r" % (words, out))
                ready = select.select([master], [], [], 0.2)[0]
                if ready:
                    try:
                        out += os.read(master, 4096)
                    except OSError:
                        break

        try:
            read_until(b"Ctrl-] ends")
            shown = len(out)
            os.write(master, b"A")  # a key goes out at once: the ROM's echo comes back
            read_until(b"A", 10, since=shown)
            os.write(master, b"\x1d")  # the exit key
            self.assertEqual(p.wait(timeout=20), 0)
            read_until(b"session ended")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        with open(log) as f:
            entries = [l.split() for l in f if not l.startswith("#")]
        self.assertEqual([e[1:3] for e in entries], [[">", "41"], ["<", "41"]])
        self.assertLessEqual(float(entries[0][0]), float(entries[1][0]))
        rom.stop()
        self.assertIn("cmd rom A", rom.transcript_text())

    def test_term_interactive_from_a_pipe_with_hex(self):
        line = self.sim(com=2)
        # piped bytes go out as they are: an LF stays an LF, and Ctrl-] is data, not the end
        data = b"A\x1dX\r\nY"
        r = subprocess.run([CLI, "term", "-p", "2", "-i", "--show-hex"], input=data, capture_output=True,
                           env=self.env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        # the ROM's echo of what it took, shown once the replies had come
        self.assertIn(b'< 41 1D 58', r.stdout)
        line.stop()
        sent = "".join(l.split(None, 2)[2] + " " for l in line.transcript_text().splitlines()
                       if l.split()[1:2] == ["host"])
        self.assertEqual(bytes.fromhex(sent), data)
        for args in (["-i", "--text", "A"], ["--show-hex", "--text", "A"], ["--log", "x.log", "--hex", "41"]):
            with self.subTest(args=args):
                r = self.run_cli("term", "-p", "2", *args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)

    def test_term_interactive_ends_when_the_line_goes(self):
        line = self.sim(com=3)
        p = subprocess.Popen([CLI, "term", "-p", "3", "-i"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env)
        try:
            p.stdin.write(b"A")
            p.stdin.flush()
            deadline = time.monotonic() + 20
            while "cmd rom A" not in line.transcript_text():
                self.assertLess(time.monotonic(), deadline, "the A never reached the line")
                time.sleep(0.05)
            line.stop()  # the far end hangs up; no key is typed after it, and the input stays open
            self.assertEqual(p.wait(timeout=15), 2, "the hang-up was not noticed without a key")
            err = p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdin, p.stdout, p.stderr):
                f.close()
        self.assertIn(b"ostrana term: the line went away (adapter unplugged or the controller lost power?)", err)

    def test_exercise_runs_until_its_time(self):
        s = self.sim()
        r = self.run_cli("exercise", "--port", "1", "--for", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("exercise stopped", r.stdout)
        s.stop()
        text = s.transcript_text()
        self.assertGreater(text.count("cmd MR1000"), 2)
        tail = text[text.rindex("cmd MR1000"):]
        self.assertEqual(tail.count("cmd GH"), 2)


class Demo(CliCase):
    def test_demo_flashes_and_verifies(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        r = subprocess.run([CLI, "demo", "--sim", SIM, "--library", LIBRARY, "--samples", SAMPLES],
                           capture_output=True, text=True, env=dict(self.env, TMPDIR=tmp), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "flash verified: 5 blocks, 4078 bytes")
        self.assertEqual(os.listdir(tmp), [], "the demo's folder was left after a success")

    def test_demo_runs_a_loader_of_the_users_own(self):
        # --samples names another loader: the simulator is told to run it
        samples = os.path.join(self.dir, "own")
        os.mkdir(samples)
        shutil.copy(FIRMWARE, samples)
        ostrana_image.write_image(os.path.join(samples, "loader.hex"), [(0x8000, bytes(range(40)))], 0x8000)
        r = self.run_cli("demo", "--sim", SIM, "--samples", samples, "--lines")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "flash verified: 5 blocks, 4078 bytes")

    def test_demo_quiet_and_verbose(self):
        r = self.run_cli("demo", "-q")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^update complete \([\d.]+ s\)\nflash verified: 5 blocks, 4078 bytes\n$")
        r = self.run_cli("demo", "-v", "--lines")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("\nlibrary %s\n" % LIBRARY, r.stdout)
        self.assertIn("\nwatchdog: stops after 60 s without an answer\n", r.stdout)

    def test_demo_reports_a_failed_update(self):
        r = self.run_cli("demo", "--sim-arg", "--bad-wd", "--sim-arg", "2")
        self.assertEqual(r.returncode, 7, r.stdout + r.stderr)
        self.assertIn("phase 4 failed", r.stdout)
        self.assertIn("kept in", r.stdout)
        r = self.run_cli("demo", "--lines", "--sim-arg", "--refuse-erase", "--sim-arg", "I")
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertIn('phase 3 failed: sector I did not answer its erase "OK": sectors I and J are not erased (-8)',
                      r.stdout)


STOP_SIGNALS = (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGINT)


class Signals(CliCase):
    """A lost terminal (HUP), a kill (TERM), Ctrl-\\ (QUIT) and Ctrl-C (INT) all stop as Ctrl-C does."""

    def wait_for(self, condition, what, process):
        deadline = time.monotonic() + 60
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            self.assertIsNone(process.poll(), what)
            time.sleep(0.05)

    def demo_erasing_d(self):
        """A demo whose simulator never answers the erase of D, once that erase has been sent: the
        process, its first line and the demo's folder."""
        p = subprocess.Popen([CLI, "demo", "--sim-arg", "--silent-erase", "--sim-arg", "D"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        first = p.stdout.readline()
        self.assertIn("simulator", first)
        folder = first.split(" linked as ")[1].rsplit("/COM1", 1)[0]
        transcript = os.path.join(folder, "transcript.txt")

        def erasing_d():
            if not os.path.exists(transcript):
                return False
            with open(transcript) as f:
                return "cmd EFD" in f.read()

        self.wait_for(erasing_d, "the demo's erase of D never came", p)
        return p, first, folder

    def test_flash_stops_reports_and_removes_the_port_folder(self):
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        env = dict(self.env, TMPDIR=tmp)
        for sig in STOP_SIGNALS:
            with self.subTest(sig.name):
                s = Sim(SIM, self.dir, 4, ["--silent-erase", "D"])
                try:
                    p = subprocess.Popen([CLI, "flash", "--json", "--port", s.slave, LOADER, FIRMWARE],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                    self.wait_for(lambda: "cmd EFD" in s.transcript_text(), "the erase of D never came", p)
                    self.assertEqual(len(os.listdir(tmp)), 1, "the port folder is not where the case looks")
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=30)
                finally:
                    s.stop()
                self.assertEqual(p.returncode, 8, out + err)
                final = json.loads(out.splitlines()[-1])
                self.assertEqual((final["event"], final["state"], final["result"]), ("result", -3, -7))
                self.assertEqual(os.listdir(tmp), [], "the temporary COM-link folder was left")

    def test_exercise_sends_its_closing_commands(self):
        for sig in STOP_SIGNALS:
            with self.subTest(sig.name):
                s = Sim(SIM, self.dir, 5)
                try:
                    p = subprocess.Popen([CLI, "exercise", "--port", "5"], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=self.env)
                    self.wait_for(lambda: s.transcript_text().count("cmd MR1000") > 2, "no exercise", p)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=30)
                finally:
                    s.stop()
                self.assertEqual(p.returncode, 0, out + err)
                self.assertIn("exercise stopped", out)
                text = s.transcript_text()
                self.assertEqual(text[text.rindex("cmd MR1000"):].count("cmd GH"), 2, "the axes were not sent home")

    def test_demo_ends_its_simulator(self):
        for sig in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(sig.name):
                p, first, folder = self.demo_erasing_d()
                p.send_signal(sig)
                # A simulator left running would hold the pipes open: communicate would not end.
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 8, first + out + err)
                self.assertIn("stopped by the host in phase 3", out)
                self.assertIn("kept in " + folder, out)  # as after any failed demo
                shutil.rmtree(folder)


    def test_a_killed_parent_leaves_no_child_running(self):
        # SIGKILL runs no clean-up: the children must end with the parent all the same
        p, _, folder = self.demo_erasing_d()
        self.addCleanup(shutil.rmtree, folder, True)
        p.kill()
        # the simulator shares our stderr: communicate ends only once it has ended too
        p.communicate(timeout=30)

        sims = [Sim(SIM, self.dir, n, ["--silent-erase", "D"]) for n in (6, 7)]
        self.sims += sims
        p = subprocess.Popen([CLI, "flash", "--json", "--port", "6,7", LOADER, FIRMWARE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=self.env)
        for s in sims:
            self.wait_for(lambda: "cmd EFD" in s.transcript_text(), "an erase of D never came", p)
        holders = lambda: [pid for s in sims for pid in holders_of(s.slave) if pid != s.proc.pid]
        self.assertEqual(len(holders()), 2, "the case looks for the children in the wrong place")
        p.kill()
        p.communicate(timeout=30)
        deadline = time.monotonic() + 30
        while holders():
            self.assertLess(time.monotonic(), deadline, "a child of the killed flash runs on: %s" % holders())
            time.sleep(0.05)


def holders_of(path):
    """The pids of the processes that have the device at path open."""
    device = os.stat(path).st_rdev
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if st.st_rdev == device and (st.st_mode & 0o170000) == 0o020000:
                pids.append(int(pid))
                break
    return pids

if __name__ == "__main__":
    unittest.main()
