"""The shared table of image cases.

Each case is an image file, the role it is given in an update, and the verdict the update must
reach for it: passed, with its data bytes and blocks, or refused, with a piece of the reason.
The same table is run through the library (whole updates against the simulator, natively and
under Wine, tests/e2e), through `ostrana check` (the library's own reader, tests/cli) and
through the image tool (tests/python), so that any of them disagreeing fails a test.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "imagetool"))

import ostrana_image as oi  # noqa: E402

STX, ETX = b"\x02", b"\x03"

FIRMWARE_BLOCKS = [
    (0x3F4000, bytes((7 * i + 1) & 0xFF for i in range(300))),  # sector B: chunks of 128, 128, 44
    (0x3F6000, bytes((5 * i + 3) & 0xFF for i in range(40))),   # sector A
]
FIRMWARE_ENTRY = 0x3F7FF6
LOADER_BLOCKS = [(0x008000, bytes((3 * i) & 0xFF for i in range(64)))]
LOADER_ENTRY = 0x008000

TABLE = oi.boot_table(FIRMWARE_BLOCKS, FIRMWARE_ENTRY)
LOADER_TABLE = oi.boot_table(LOADER_BLOCKS, LOADER_ENTRY)
TRAILING = bytes([2, 0, 0, 0, 0, 0x80, 1, 2, 3, 4])


class Case:
    def __init__(self, name, role, raw, ok, data=None, blocks=None, reason=None):
        self.name = name
        self.role = role          # "loader" or "firmware": the other image is a valid one
        self.raw = raw            # the file's bytes
        self.ok = ok              # the update sends it
        self.data = data          # its data bytes, when it passes
        self.blocks = blocks      # [(word address, bytes)], when it passes (firmware)
        self.reason = reason      # a piece of the refusal's reason

    def write(self, directory):
        path = os.path.join(directory, self.name + ".hex")
        with open(path, "wb") as f:
            f.write(self.raw)
        return path


def _intel_hex():
    lines = [":10000000" + "00" * 16 + "F0", ":00000001FF"]
    return ("\r\n".join(lines) + "\r\n").encode()


def _cases():
    crlf = oi.ascii_hex(TABLE)
    cut_in_block = TABLE[:22 + 6 + 240]  # 120 of the first block's 150 words
    out = [
        Case("valid", "firmware", crlf, True, TABLE, FIRMWARE_BLOCKS),
        Case("long_lines", "firmware", oi.ascii_hex(TABLE, per_line=len(TABLE)), True, TABLE, FIRMWARE_BLOCKS),
        Case("bytes_after_the_end", "firmware", oi.ascii_hex(TABLE + TRAILING), True, TABLE + TRAILING,
             FIRMWARE_BLOCKS),
        Case("no_zero_word_count", "firmware", oi.ascii_hex(TABLE[:-2]), True, TABLE[:-2], FIRMWARE_BLOCKS),
        Case("half_a_zero_word_count", "firmware", oi.ascii_hex(TABLE[:-1]), True, TABLE[:-1], FIRMWARE_BLOCKS),
        Case("one_nonzero_byte_for_a_header", "firmware", oi.ascii_hex(TABLE[:-2] + b"\x01"), False,
             reason="the block header at data byte %d is cut short" % (len(TABLE) - 2)),
        Case("no_blocks", "firmware", oi.ascii_hex(oi.boot_table([], FIRMWARE_ENTRY)), True,
             oi.boot_table([], FIRMWARE_ENTRY), []),
        Case("cut_inside_a_block", "firmware", oi.ascii_hex(cut_in_block), False,
             reason="the block at 0x3F4000 holds 120 of its 150 words: the file is cut short"),
        Case("cut_inside_a_header", "firmware", oi.ascii_hex(TABLE[:25]), False,
             reason="the block header at data byte 22 is cut short"),
        Case("cut_file", "firmware", crlf[:len(crlf) // 2], False, reason="ends before its ETX"),
        Case("no_etx", "firmware", crlf[:-1], False, reason="ends before its ETX"),
        Case("lf_only", "firmware", crlf.replace(b"\r\n", b"\n"), False,
             reason="fewer than the 22 of a boot table's preamble"),
        Case("lower_case", "firmware", STX + b"aa 08 0f 3f\r\n" + ETX, False,
             reason="fewer than the 22 of a boot table's preamble"),
        Case("intel_hex", "firmware", _intel_hex(), False, reason="ends before its ETX"),
        Case("loader_valid", "loader", oi.ascii_hex(LOADER_TABLE), True, LOADER_TABLE, LOADER_BLOCKS),
        Case("loader_lf_only", "loader", oi.ascii_hex(LOADER_TABLE).replace(b"\r\n", b"\n"), False,
             reason="holds no data byte"),
        Case("loader_no_etx", "loader", oi.ascii_hex(LOADER_TABLE)[:-1], False, reason="ends before its ETX"),
    ]
    return out


CASES = _cases()
VALID_LOADER = next(c for c in CASES if c.name == "loader_valid")
VALID_FIRMWARE = next(c for c in CASES if c.name == "valid")


def pair(case):
    """(loader case, firmware case) of an update that gives `case` its role."""
    return (case, VALID_FIRMWARE) if case.role == "loader" else (VALID_LOADER, case)
