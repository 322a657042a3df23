"""The image tool: boot-table layout, ASCII-hex writing and reading, the CLI and the samples."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "tools", "imagetool", "ostrana_image.py")
SAMPLES = os.path.join(ROOT, "samples")
sys.path.insert(0, os.path.dirname(TOOL))

import ostrana_image as oi  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import image_cases  # noqa: E402

FLASH_SECTORS = {
    "J": (0x3D8000, 0x3D9FFF), "I": (0x3DA000, 0x3DBFFF), "H": (0x3DC000, 0x3DFFFF),
    "G": (0x3E0000, 0x3E3FFF), "F": (0x3E4000, 0x3E7FFF), "E": (0x3E8000, 0x3EBFFF),
    "D": (0x3EC000, 0x3EFFFF), "C": (0x3F0000, 0x3F3FFF), "B": (0x3F4000, 0x3F5FFF),
    "A": (0x3F6000, 0x3F7FFF),
}


def sectors_touched(address, length):
    last = address + length // 2 - 1
    return {name for name, (lo, hi) in FLASH_SECTORS.items() if address <= hi and last >= lo}


class BootTableLayout(unittest.TestCase):
    def test_bytes_of_a_two_block_table(self):
        table = oi.boot_table([(0x3F4000, b"\x11\x22\x33\x44"), (0x008000, b"\xAB\xCD")],
                              entry_point=0x3F7FF6)
        expected = (bytes([0xAA, 0x08]) + bytes(16) + bytes([0x3F, 0x00, 0xF6, 0x7F])
                    + bytes([0x02, 0x00, 0x3F, 0x00, 0x00, 0x40, 0x11, 0x22, 0x33, 0x44])
                    + bytes([0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0xAB, 0xCD])
                    + bytes([0x00, 0x00]))
        self.assertEqual(table, expected)

    def test_address_and_count_byte_order(self):
        # every address byte distinct, so a swapped pair shows
        table = oi.boot_table([(0x12345678, bytes(2 * 0x0102))], entry_point=0xA1B2C3D4, key=0x1234)
        self.assertEqual(table[0:2], b"\x34\x12")
        self.assertEqual(table[18:22], bytes([0xB2, 0xA1, 0xD4, 0xC3]))
        self.assertEqual(table[22:28], bytes([0x02, 0x01, 0x34, 0x12, 0x78, 0x56]))
        self.assertEqual(len(table), 22 + 6 + 2 * 0x0102 + 2)

    def test_refused_blocks(self):
        cases = [
            ([(0x8000, b"\x01")], "odd length"),
            ([(0x8000, b"")], "empty"),
            ([(0x8000, bytes(2 * 0x10000))], "more than the 65535 a block holds: give it as consecutive blocks"),
            ([(-1, b"\x00\x00")], "out of range"),
            ([(1 << 32, b"\x00\x00")], "out of range"),
            ([(0xFFFFFFFF, b"\x00\x00" * 2)], "runs past the 32-bit address space"),
            ([(0x8000, bytes(8)), (0x8003, bytes(2))], "overlap"),
            ([(0x9000, bytes(2)), (0x8000, bytes(2 * 0x1001))], "overlap"),
        ]
        for blocks, words in cases:
            with self.subTest(blocks=[(a, len(d)) for a, d in blocks]):
                with self.assertRaisesRegex(oi.ImageError, words):
                    oi.boot_table(blocks)
        # touching blocks and the last word of the address space are fine
        oi.boot_table([(0x8000, bytes(8)), (0x8004, bytes(2)), (0xFFFFFFFF, bytes(2))])

    def test_parse_round_trip(self):
        blocks = [(0x3F4000, bytes(range(256)) * 3), (0x3D8000, b"\x00\x00"), (0x8000, b"\xFF" * 10)]
        entry, parsed = oi.parse_boot_table(oi.boot_table(blocks, entry_point=0x3F7FF6))
        self.assertEqual(entry, 0x3F7FF6)
        self.assertEqual(parsed, blocks)

    def test_parse_ignores_bytes_after_the_end(self):
        table = oi.boot_table([(0x8000, b"\x01\x02")]) + b"\x05\x00\x12\x34"
        self.assertEqual(oi.parse_boot_table(table)[1], [(0x8000, b"\x01\x02")])

    def test_parse_refuses_cut_tables(self):
        table = oi.boot_table([(0x8000, b"\x01\x02\x03\x04")])
        for cut in (10, 23, 26, len(table) - 3):
            with self.subTest(cut=cut):
                with self.assertRaises(oi.ImageError):
                    oi.parse_boot_table(table[:cut])
        # ending where a header would begin, or in a zero word count, loses nothing: the
        # library sends such a table
        for cut in (22, len(table) - 2, len(table) - 1):
            with self.subTest(cut=cut):
                self.assertEqual(len(oi.parse_boot_table(table[:cut])[1]), 0 if cut == 22 else 1)


class AsciiHex(unittest.TestCase):
    def test_layout(self):
        self.assertEqual(oi.ascii_hex(bytes([0xAA, 0x08, 0x0F, 0xF0, 0x00]), per_line=2),
                         b"\x02AA 08\r\n0F F0\r\n00\r\n\x03")
        self.assertEqual(oi.ascii_hex(b""), b"\x02\x03")
        self.assertEqual(oi.ascii_hex(bytes(range(20))).count(b"\r\n"), 2)

    def test_round_trip(self):
        data = bytes(range(256)) * 2
        for per_line in (1, 16, 33, 1000):
            with self.subTest(per_line=per_line):
                self.assertEqual(oi.parse_ascii_hex(oi.ascii_hex(data, per_line)), data)

    def test_reading_rules(self):
        cases = [
            ("plain", b"\x02AA 08\r\n01\r\n\x03", b"\xAA\x08\x01"),
            ("LF neither ends a line nor a token", b"\x02AA\n08\r\x03", b"\xAA"),
            ("LF alone ends nothing", b"\x02AA\n", b""),
            ("runs of blanks", b"\x02  AA   08 \r\x03", b"\xAA\x08"),
            ("first two chars of a token", b"\x02ABCD 123\r\x03", b"\xAB\x12"),
            ("a lone char is the high nibble", b"\x02A 5\r\x03", b"\xA0\x50"),
            ("lower case ignored", b"\x02aA 0b8\r\x03", b"\xA0\x08"),
            ("other chars ignored", b"\x02A\tA G0x8\r\x03", b"\xAA\x08"),
            ("line cut by ETX dropped", b"\x02AA\r\n08 09\x03\r\n", b"\xAA"),
            ("ETX ends the image", b"\x02AA\r\x0311\r\n", b"\xAA"),
            ("STX starts the line over", b"\x0211 22\x0233\r\x03", b"\x33"),
            ("text before STX counts", b"11\r\x0222\r\x03", b"\x11\x22"),
            ("empty lines", b"\x02\r\n\r\nAA\r\n\x03", b"\xAA"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(oi.parse_ascii_hex(text), expected)

    def test_etx_required_on_request(self):
        with self.assertRaises(oi.ImageError):
            oi.parse_ascii_hex(b"\x02AA\r\n", require_etx=True)
        self.assertEqual(oi.parse_ascii_hex(b"\x02AA\r\n\x03", require_etx=True), b"\xAA")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_from_binary(self):
        raw = self.write("a.bin", bytes(range(200)))
        r = self.run_tool("from-binary", raw, "--address", "0x3F4000", "-o", self.path("a.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("a.hex")), (0x3F7FF6, [(0x3F4000, bytes(range(200)))]))
        r = self.run_tool("from-binary", raw, "--address", "0x8000", "--entry", "0x8000",
                          "-o", self.path("b.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("b.hex"))[0], 0x8000)

    def test_a_long_raw_file_becomes_consecutive_blocks(self):
        data = bytes(range(256)) * 600  # 76,800 words: more than one block holds
        raw = self.write("long.bin", data)
        for args in (["from-binary", raw, "--address", "0x100000"], ["make", "--block", "0x100000:" + raw]):
            with self.subTest(args[0]):
                r = self.run_tool(*args, "-o", self.path("long.hex"))
                self.assertEqual(r.returncode, 0, r.stderr)
                _, blocks = oi.read_image(self.path("long.hex"))
                self.assertEqual([(a, len(d)) for a, d in blocks],
                                 [(0x100000, 2 * 65535), (0x100000 + 65535, len(data) - 2 * 65535)])
                self.assertEqual(b"".join(d for _, d in blocks), data)

    def test_from_binary_odd_length(self):
        raw = self.write("odd.bin", b"\x01\x02\x03")
        r = self.run_tool("from-binary", raw, "--address", "0x8000", "-o", self.path("o.hex"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("odd length", r.stderr)
        self.assertFalse(os.path.exists(self.path("o.hex")))
        r = self.run_tool("from-binary", raw, "--address", "0x8000", "--pad", "-o", self.path("o.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("o.hex"))[1], [(0x8000, b"\x01\x02\x03\xFF")])

    def test_make_and_dump(self):
        a = self.write("a.bin", b"\x10" * 300)
        b = self.write("b.bin", b"\x20" * 4)
        r = self.run_tool("make", "--block", "0x3F4000:" + a, "--block", "4161536:" + b,
                          "-o", self.path("m.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("m.hex"))[1],
                         [(0x3F4000, b"\x10" * 300), (0x3F8000, b"\x20" * 4)])
        r = self.run_tool("dump", self.path("m.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("2 blocks", r.stdout)
        self.assertIn("words 0x3F4000-0x3F4095, 300 bytes", r.stdout)
        self.assertIn("words 0x3F8000-0x3F8001, 4 bytes", r.stdout)

    def test_bad_usage(self):
        for args in (["make", "--block", "nocolon", "-o", self.path("x.hex")],
                     ["make", "--block", "0xZZ:" + self.path("none"), "-o", self.path("x.hex")],
                     ["from-binary", self.path("missing.bin"), "--address", "0", "-o", self.path("x.hex")],
                     ["dump", self.path("missing.hex")]):
            with self.subTest(args=args[0:2]):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.strip())
                self.assertNotIn("Errno", r.stderr)
        # the file and the reason, in words
        r = self.run_tool("from-binary", self.path("missing.bin"), "--address", "0", "-o", self.path("x.hex"))
        self.assertEqual(r.stderr, "ostrana_image.py: %s: no such file\n" % self.path("missing.bin"))
        raw = self.write("a.bin", bytes(4))
        r = self.run_tool("from-binary", raw, "--address", "0", "-o", os.path.join(self.dir, "no", "x.hex"))
        self.assertEqual(r.stderr, "ostrana_image.py: %s: no such file\n" % os.path.join(self.dir, "no", "x.hex"))
        r = self.run_tool("dump", self.dir)
        self.assertEqual(r.stderr, "ostrana_image.py: %s is a directory, not an image file\n" % self.dir)
        self.assertEqual(self.run_tool("from-binary", "x.bin").returncode, 2)  # argparse usage
        self.assertEqual(self.run_tool().returncode, 2)

    def test_version_is_the_projects(self):
        r = self.run_tool("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = os.environ.get("OSTRANA_PROJECT_VERSION")
        self.assertTrue(expected, "OSTRANA_PROJECT_VERSION is not set (CTest sets it)")
        self.assertEqual(r.stdout.strip(), "ostrana_image.py " + expected)

    def test_make_refuses_what_cannot_be_a_table(self):
        a = self.write("a.bin", bytes(8))
        odd = self.write("odd.bin", b"\x01\x02\x03")
        for blocks, words in (([("0x8000", a), ("0x8002", a)], "overlap"),
                              ([("0xFFFFFFFE", a)], "runs past the 32-bit address space"),
                              ([("-2", a)], "out of range"),
                              ([("0x8000", odd)], "odd length")):
            with self.subTest(words):
                args = ["make", "-o", self.path("x.hex")]
                for address, path in blocks:
                    args.append("--block=%s:%s" % (address, path))
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(self.path("x.hex")))
        r = self.run_tool("make", "--pad", "--block", "0x8000:" + odd, "-o", self.path("p.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("p.hex"))[1], [(0x8000, b"\x01\x02\x03\xFF")])

    def test_dump_never_prints_an_impossible_range(self):
        # a table the tool would not write, but the library would send: a block at the top
        table = oi.boot_table([]) [:-2] + bytes([2, 0, 0xFF, 0xFF, 0xFF, 0xFF]) + bytes(4) + b"\x00\x00"
        self.write("top.hex", oi.ascii_hex(table))
        r = self.run_tool("dump", self.path("top.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("words 0xFFFFFFFF-0x100000000, 4 bytes (runs past the 32-bit address space)", r.stdout)

    def test_to_binary_and_back(self):
        blocks = [(0x3F4000, bytes(range(1, 9))), (0x3F4008, b"\xAA\xBB")]
        oi.write_image(self.path("two.hex"), blocks)
        r = self.run_tool("to-binary", self.path("two.hex"), "--fill", "0x00", "-o", self.path("two.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("from word address 0x3F4000", r.stdout)
        with open(self.path("two.bin"), "rb") as f:
            raw = f.read()
        self.assertEqual(raw, bytes(range(1, 9)) + bytes(8) + b"\xAA\xBB")
        r = self.run_tool("from-binary", self.path("two.bin"), "--address", "0x3F4000", "-o", self.path("one.hex"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(oi.read_image(self.path("one.hex"))[1], [(0x3F4000, raw)])

    def test_verify_against_a_flash_dump(self):
        blocks = [(0x3F4000, b"\x01\x02\x03\x04"), (0x3F4002, b"\x05\x06"), (0x3E8000, b"\xAA\xBB")]
        oi.write_image(self.path("fw.hex"), blocks)
        # the simulator's --flash-out: one line per contiguous run of words, low byte first
        good = self.write("good.txt", b"003E8000 AABB\n003F4000 010203040506\n")
        r = self.run_tool("verify", self.path("fw.hex"), good)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("flash verified: 3 blocks, 8 bytes", r.stdout)
        bad = self.write("bad.txt", b"003E8000 AABB\n003F4000 0102FF04\n003F5000 1234\n")
        r = self.run_tool("verify", self.path("fw.hex"), bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("word 0x3F4001: the image has 0304, the flash FF04", r.stdout)
        self.assertIn("word 0x3F4002: not written (the image has 0506)", r.stdout)
        self.assertIn("word 0x3F5000: written (1234) but not in the image", r.stdout)
        broken = self.write("broken.txt", b"3F4000 0102\n")
        r = self.run_tool("verify", self.path("fw.hex"), broken)
        self.assertEqual(r.returncode, 1)
        self.assertIn("line 1 of the flash dump", r.stderr)

    def test_dump_of_a_cut_image_fails(self):
        table = oi.boot_table([(0x8000, b"\x01\x02\x03\x04")])
        self.write("cut.hex", oi.ascii_hex(table[:-4]))
        r = self.run_tool("dump", self.path("cut.hex"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cut short", r.stderr)


class SharedCases(unittest.TestCase):
    """The shared table of image cases: the tool refuses and reads them as the library does."""

    def test_every_case(self):
        with tempfile.TemporaryDirectory() as d:
            for case in image_cases.CASES:
                with self.subTest(case.name):
                    path = case.write(d)
                    if not case.ok:
                        with self.assertRaisesRegex(oi.ImageError, case.reason):
                            oi.read_data(path, case.role)
                        continue
                    self.assertEqual(oi.read_data(path, case.role), case.data)
                    entry, blocks = oi.parse_boot_table(case.data)
                    self.assertEqual(blocks, case.blocks)


class IntelHex(unittest.TestCase):
    @staticmethod
    def record(address, data, kind=0):
        body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
        return ":%s%02X\n" % (body.hex().upper(), (-sum(body)) & 0xFF)

    def write(self, d, records):
        path = os.path.join(d, "app.hex")
        with open(path, "w") as f:
            f.write("".join(records) + ":00000001FF\n")
        return path

    def test_blocks_from_byte_and_word_addresses(self):
        with tempfile.TemporaryDirectory() as d:
            # extended linear address 0x007E: bytes 0x7E8000.. are words 0x3F4000..
            path = self.write(d, [self.record(0, b"\x00\x7E", kind=4), self.record(0x8000, b"\x11\x22\x33\x44"),
                                  self.record(0x8004, b"\x55\x66"), self.record(0x9000, b"\x77\x88")])
            self.assertEqual(oi.intel_hex_blocks(path),
                             [(0x3F4000, b"\x11\x22\x33\x44\x55\x66"), (0x3F4800, b"\x77\x88")])
            self.assertEqual(oi.intel_hex_blocks(path, "word")[0], (0x7E8000, b"\x11\x22\x33\x44\x55\x66"))

    def test_half_words_need_padding(self):
        with tempfile.TemporaryDirectory() as d:
            path = self.write(d, [self.record(0x8001, b"\x11\x22\x33")])
            with self.assertRaisesRegex(oi.ImageError, "inside a word"):
                oi.intel_hex_blocks(path)
            self.assertEqual(oi.intel_hex_blocks(path, pad=True), [(0x4000, b"\xff\x11\x22\x33")])

    def test_command(self):
        with tempfile.TemporaryDirectory() as d:
            path = self.write(d, [self.record(0x8000, bytes(range(32)))])
            out = os.path.join(d, "fw.hex")
            r = subprocess.run([sys.executable, TOOL, "from-intel-hex", path, "-o", out],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(oi.read_image(out), (0x3F7FF6, [(0x4000, bytes(range(32)))]))


class Samples(unittest.TestCase):
    def test_samples_are_regenerated_unchanged(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([sys.executable, os.path.join(SAMPLES, "make_samples.py"), d],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("loader.hex", "firmware.hex"):
                with self.subTest(name), open(os.path.join(d, name), "rb") as fresh, \
                        open(os.path.join(SAMPLES, name), "rb") as committed:
                    self.assertEqual(fresh.read(), committed.read())

    def test_loader_lies_in_ram(self):
        _, blocks = oi.read_image(os.path.join(SAMPLES, "loader.hex"))
        self.assertGreaterEqual(len(blocks), 2)
        self.assertTrue(1000 <= sum(len(d) for _, d in blocks) <= 2048)
        for address, data in blocks:
            self.assertEqual(sectors_touched(address, len(data)), set(), hex(address))

    def test_firmware_lies_in_erased_sectors(self):
        _, blocks = oi.read_image(os.path.join(SAMPLES, "firmware.hex"))
        self.assertTrue(4 <= len(blocks) <= 6)
        self.assertTrue(any(len(d) > 128 and len(d) % 128 for _, d in blocks))
        self.assertTrue(3500 <= sum(len(d) for _, d in blocks) <= 6000)
        for address, data in blocks:
            touched = sectors_touched(address, len(data))
            self.assertEqual(len(touched), 1, hex(address))
            self.assertNotIn("F", touched)


if __name__ == "__main__":
    unittest.main()
