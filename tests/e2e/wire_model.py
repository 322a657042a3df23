"""What the library must put on the line during an update, built from the images alone.

The expected host->controller bytes are a list of labelled steps, so a scenario that ends early
expects the bytes up to one step: "A", "L1".."Ln" (loader bytes), "Z1".."Zk" (zero bytes),
"CS1".., "EFA".., and per firmware block "SA<b>", per chunk (counted over the whole image)
"SD<k>" and "WD<k>".
"""

import math

ERASE_ORDER = "ABCDEGHIJ"
ERASE_PROGRESS = {"A": 0, "B": 20, "C": 40, "D": 60, "E": 80, "G": 85, "H": 90, "I": 95, "J": 97}
PREAMBLE = 22
HEADER = 6
CHUNK = 128


# A boot table with no blocks: what phase 4 would send for a firmware image that never came.
EMPTY_TABLE = bytes([0xAA, 0x08]) + bytes(20) + b"\x00\x00"


def crc16(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB8 if c & 1 else c >> 1
    return c ^ 0xFFFF


# The expectation is only as good as its CRC: pin it to the check values.
assert crc16(b"123456789") == 0xDAF1 and crc16(b"abc") == 0x4FC5
assert crc16(b"") == 0x0000 and crc16(b"\x00") == 0xCFB5


def share(done, total):
    """The library's progress figure: the quotient in double precision, times 100, truncated."""
    return int(done / total * 100.0)


class Step:
    def __init__(self, label, data, **meta):
        self.label = label
        self.data = bytes(data)
        self.meta = meta


def sd_frame(chunk):
    crc = crc16(chunk)
    return b"SD" + bytes([len(chunk)]) + chunk + bytes([crc >> 8, crc & 0xFF, 0x0D])


def table_blocks(data):
    """[(address, block bytes, offset of the block's first data byte)] up to the zero word count,
    or to the end of the data where a header would begin."""
    out = []
    i = PREAMBLE
    while True:
        if i + 2 > len(data):
            return out
        words = data[i] | (data[i + 1] << 8)
        if words == 0:
            return out
        address = (data[i + 2] << 16) | (data[i + 3] << 24) | data[i + 4] | (data[i + 5] << 8)
        start = i + HEADER
        out.append((address, data[start:start + 2 * words], start))
        i = start + 2 * words


def loader_steps(loader, zeros):
    steps = [Step("A", b"A")]
    steps += [Step("L%d" % (k + 1), bytes([b]), progress=share(k + 1, len(loader)))
              for k, b in enumerate(loader)]
    steps += [Step("Z%d" % (k + 1), b"\x00") for k in range(zeros)]
    return steps


def identify_steps(tries):
    return [Step("CS%d" % (k + 1), b"CS\r") for k in range(tries)]


def erase_steps(letters):
    return [Step("EF" + c, ("EF%s\r" % c).encode(), progress=ERASE_PROGRESS[c]) for c in letters]


def program_steps(firmware):
    """SA / SD / WD steps; an SD or WD step knows the progress the library shows after it."""
    steps = []
    k = 0
    for b, (address, block, start) in enumerate(table_blocks(firmware), 1):
        # "SA" goes out on the block's first data byte; a stop then ends the update there
        steps.append(Step("SA%d" % b, ("SA%d\r" % address).encode(), progress=share(start + 1, len(firmware))))
        for offset in range(0, len(block), CHUNK):
            chunk = block[offset:offset + CHUNK]
            k += 1
            consumed = start + offset + len(chunk)
            p = share(consumed, len(firmware))
            steps.append(Step("SD%d" % k, sd_frame(chunk), progress=p))
            steps.append(Step("WD%d" % k, b"WD\r", progress=p))
    return steps


def zeros_sent(echoed):
    """Zero bytes sent when the loader echoes `echoed` of them: up to the first unanswered, at most 10."""
    return min(echoed + 1, 10)


def tries_sent(bad_ids):
    return min(bad_ids + 1, 5)


def update_steps(loader, firmware, zeros=10, tries=1, erase=ERASE_ORDER):
    return (loader_steps(loader, zeros) + identify_steps(tries) + erase_steps(erase)
            + program_steps(firmware))


def wire(steps, upto=None):
    """The bytes of the steps, through the one labelled upto (all when None)."""
    out = bytearray()
    for s in steps:
        out += s.data
        if s.label == upto:
            return bytes(out)
    if upto is not None:
        raise KeyError("no step %r" % upto)
    return bytes(out)


def step_ending_at(steps, length):
    """The step whose last byte is byte `length` of the wire (None: mid-step or beyond)."""
    pos = 0
    for s in steps:
        pos += len(s.data)
        if pos == length:
            return s
        if pos > length:
            return None
    return None


def step(steps, label):
    for s in steps:
        if s.label == label:
            return s
    raise KeyError("no step %r" % label)


def flash_of_blocks(blocks):
    """{(word address, 0 low | 1 high): byte} of the blocks."""
    cells = {}
    for address, data in blocks:
        for i, b in enumerate(data):
            cells[(address + i // 2, i % 2)] = b
    return cells


def parse_flash_dump(text):
    cells = {}
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        address_text, hex_text = line.split()
        address = int(address_text, 16)
        data = bytes.fromhex(hex_text)
        for i, b in enumerate(data):
            cells[(address + i // 2, i % 2)] = b
    return cells


def describe_mismatch(actual, expected, steps=None):
    """Where two byte strings part, with the step the first wrong byte belongs to."""
    n = next((i for i, (a, e) in enumerate(zip(actual, expected)) if a != e), min(len(actual), len(expected)))
    where = ""
    if steps is not None:
        pos = 0
        for s in steps:
            if pos + len(s.data) > n:
                where = " (in step %s, byte %d of it)" % (s.label, n - pos + 1)
                break
            pos += len(s.data)
    return ("%d bytes on the wire, %d expected; first difference at byte %d%s: got %s, expected %s"
            % (len(actual), len(expected), n, where, actual[n:n + 16].hex(" ") or "(end)",
               expected[n:n + 16].hex(" ") or "(end)"))


def chunks_of(firmware):
    return sum(math.ceil(len(block) / CHUNK) for _, block, _ in table_blocks(firmware))
