#!/usr/bin/env python3
"""Builds and reads Ostrana image files: the processor's 8-bit boot table, written as ASCII hex.

As a module:
    boot_table(blocks, entry_point=0x3F7FF6, key=0x08AA) -> bytes
    ascii_hex(data, per_line=16) -> bytes
    parse_ascii_hex(text_bytes) -> bytes
    parse_boot_table(data) -> (entry_point, [(address, bytes), ...])
    read_image(path) -> (entry_point, [(address, bytes), ...])

As a program:
    ostrana_image.py from-binary RAW --address 0x3F4000 [--entry ADDR] [--pad] -o OUT.hex
    ostrana_image.py from-intel-hex FILE.hex [--address-unit byte|word] [--entry ADDR] [--pad] -o OUT.hex
    ostrana_image.py make --block ADDR:RAWFILE [--block ...] [--entry ADDR] [--pad] -o OUT.hex
    ostrana_image.py dump IMAGE.hex
    ostrana_image.py to-binary IMAGE.hex [--fill 0xFF] -o OUT.bin
    ostrana_image.py verify IMAGE.hex FLASH_DUMP
    ostrana_image.py --version

Addresses are word addresses (the processor's memory holds 16-bit words); a block's data are
its words, two bytes each, low byte first.
"""

import argparse
import os
import sys

# The project's version (CMake's PROJECT_VERSION); a test checks that the two agree.
VERSION = "1.0.0"

STX = 0x02
ETX = 0x03
CR = 0x0D
LF = 0x0A
BLANK = 0x20

DEFAULT_ENTRY = 0x3F7FF6
DEFAULT_KEY = 0x08AA
PREAMBLE_LENGTH = 22
HEADER_LENGTH = 6
MAX_WORDS = 0xFFFF
ADDRESS_SPACE = 1 << 32
# The library refuses images of more data bytes than this.
MAX_DATA_BYTES = 64 << 20
LINE_RULES = ("its lines must end in CR (lines ended by LF alone read as one unfinished line) "
              "and its hex digits must be upper case")


class ImageError(ValueError):
    """An image or block that cannot be written or read as a boot table."""


def _word(value):
    return bytes((value & 0xFF, (value >> 8) & 0xFF))


def _address(value):
    # high word first, each word low byte first: bits 16-23, 24-31, 0-7, 8-15
    return _word(value >> 16) + _word(value)


def check_blocks(blocks):
    """Raises ImageError for blocks that cannot form a boot table (see boot_table)."""
    spans = []
    for address, data in blocks:
        if not isinstance(address, int) or not 0 <= address < ADDRESS_SPACE:
            raise ImageError("block address out of range: %r (word addresses are 0 to 0xFFFFFFFF)" % (address,))
        if not data:
            # a word count of 0 would end the table here
            raise ImageError("block at 0x%06X is empty" % address)
        if len(data) % 2:
            raise ImageError("block at 0x%06X has an odd length (%d bytes): its data are 16-bit words; "
                             "pad it on request (--pad)" % (address, len(data)))
        words = len(data) // 2
        if words > MAX_WORDS:
            raise ImageError("block at 0x%06X has %d words, more than the %d a block holds: give it as "
                             "consecutive blocks of at most that many (from-binary and make cut a long raw "
                             "file so)" % (address, words, MAX_WORDS))
        if address + words > ADDRESS_SPACE:
            raise ImageError("block at 0x%06X (%d words) runs past the 32-bit address space" % (address, words))
        spans.append((address, address + words, address))
    spans.sort()
    for (a_start, a_end, a), (b_start, _, b) in zip(spans, spans[1:]):
        if b_start < a_end:
            raise ImageError("blocks at 0x%06X and 0x%06X overlap" % (a, b))


def boot_table(blocks, entry_point=DEFAULT_ENTRY, key=DEFAULT_KEY):
    """The boot table for blocks, a list of (word_address, data_bytes) with even lengths.

    Refused (ImageError): addresses outside 0..0xFFFFFFFF, empty blocks, odd lengths, blocks of
    more than 65,535 words, blocks that run past the 32-bit address space, overlapping blocks.
    """
    if not 0 <= key <= 0xFFFF:
        raise ImageError("key word out of range: %r" % key)
    if not 0 <= entry_point <= 0xFFFFFFFF:
        raise ImageError("entry point out of range: %r" % entry_point)
    blocks = [(address, bytes(data)) for address, data in blocks]
    check_blocks(blocks)
    out = bytearray(_word(key))
    out += bytes(16)
    out += _address(entry_point)
    for address, data in blocks:
        out += _word(len(data) // 2)
        out += _address(address)
        out += data
    out += b"\x00\x00"
    return bytes(out)


def pad_to_words(data, fill=0xFF):
    """data with one fill byte added when its length is odd."""
    data = bytes(data)
    return data + bytes([fill]) if len(data) % 2 else data


def ascii_hex(data, per_line=16):
    """STX, CR LF-ended lines of upper-case hex pairs separated by blanks, ETX."""
    if per_line < 1:
        raise ImageError("per_line must be at least 1")
    data = bytes(data)
    out = bytearray([STX])
    for start in range(0, len(data), per_line):
        line = " ".join("%02X" % b for b in data[start:start + per_line])
        out += line.encode("ascii") + b"\r\n"
    out.append(ETX)
    return bytes(out)


def _nibble(c):
    if 0x30 <= c <= 0x39:
        return c - 0x30
    return c - 0x41 + 10


def _token_byte(token):
    # a token's byte is its first two characters; a lone character is the high nibble
    high = _nibble(token[0])
    low = _nibble(token[1]) if len(token) > 1 else 0
    return high * 16 + low


def parse_ascii_hex(text, require_etx=False):
    """The data bytes of an ASCII-hex image, read the way the library reads it.

    Only CR ends a line, blanks separate tokens, STX starts over the line being read,
    characters other than 0-9 A-F, blank, STX, ETX and CR are ignored, ETX ends the image
    and a line cut by ETX (or by the end of the text) is dropped. With require_etx, a text
    without ETX raises ImageError (the library refuses such a file).
    """
    data = bytearray()
    line = []
    token = []
    for c in bytes(text):
        if c == ETX:
            return bytes(data)
        if (0x30 <= c <= 0x39) or (0x41 <= c <= 0x46):
            token.append(c)
        elif c == BLANK:
            if token:
                line.append(_token_byte(token))
                token = []
        elif c == STX:
            line, token = [], []
        elif c == CR:
            if token:
                line.append(_token_byte(token))
                token = []
            data += bytes(line)
            line = []
    if require_etx:
        raise ImageError("the image has no ETX")
    return bytes(data)


def parse_table(data):
    """(entry_point, blocks, end) of a boot table, read the way the library reads it.

    end is the index just past the table: past its zero word count, or the data's end when the
    table ends where a block header would begin (the library sends such a table too). A table
    cut inside a header or a block, or shorter than the preamble, raises ImageError.
    """
    data = bytes(data)
    if len(data) < PREAMBLE_LENGTH:
        raise ImageError("holds %d data bytes, fewer than the %d of a boot table's preamble: %s"
                         % (len(data), PREAMBLE_LENGTH, LINE_RULES))

    def word(i):
        return data[i] | (data[i + 1] << 8)

    entry = (word(18) << 16) | word(20)
    blocks = []
    i = PREAMBLE_LENGTH
    while True:
        if i == len(data):
            return entry, blocks, i
        if len(data) - i >= 2 and word(i) == 0:
            return entry, blocks, i + 2
        if len(data) - i == 1 and data[i] == 0:  # a zero word count cut to its first byte
            return entry, blocks, i + 1
        if len(data) - i < HEADER_LENGTH:
            raise ImageError("the block header at data byte %d is cut short: the file is cut short" % i)
        words = word(i)
        address = (word(i + 2) << 16) | word(i + 4)
        start = i + HEADER_LENGTH
        end = start + 2 * words
        if end > len(data):
            raise ImageError("the block at 0x%X holds %d of its %d words: the file is cut short"
                             % (address, (len(data) - start) // 2, words))
        blocks.append((address, data[start:end]))
        i = end


def parse_boot_table(data):
    """(entry_point, [(word_address, data_bytes), ...]) of a boot table; bytes after its end ignored."""
    entry, blocks, _ = parse_table(data)
    return entry, blocks


def read_data(path, role="firmware"):
    """The data bytes of the image file at path, refused (ImageError) as the library refuses it.

    role "loader": the image needs a data byte; "firmware": it must be a whole boot table.
    """
    if os.path.isdir(path):
        raise ImageError("%s is a directory, not an image file" % path)
    if os.path.exists(path) and not os.path.isfile(path):
        raise ImageError("%s is not a regular file" % path)
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError as e:
        raise ImageError(os_problem(e))
    if ETX not in text:
        raise ImageError("%s: ends before its ETX (0x03): the file is cut short, or it is not an ASCII-hex image"
                         % path)
    data = parse_ascii_hex(text)
    if len(data) > MAX_DATA_BYTES:
        raise ImageError("%s: holds more than %d data bytes (64 MiB), more than any controller of this kind"
                         % (path, MAX_DATA_BYTES))
    if role == "loader":
        if not data:
            raise ImageError("%s: holds no data byte: %s" % (path, LINE_RULES))
    else:
        try:
            parse_table(data)
        except ImageError as e:
            raise ImageError("%s: %s" % (path, e))
    return data


def read_image(path):
    """(entry_point, blocks) of the ASCII-hex firmware image file at path."""
    return parse_boot_table(read_data(path))


def parse_flash_dump(text):
    """{word_address: (low byte, high byte)} of the simulator's --flash-out file.

    One line per contiguous run of written words: the first word's address as 8 hex digits,
    a blank, then the words' bytes as hex pairs, low byte first.
    """
    words = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        fields = line.split()
        ok = (len(fields) == 2 and len(fields[0]) == 8 and len(fields[1]) % 4 == 0 and fields[1]
              and all(c in "0123456789ABCDEFabcdef" for c in fields[0] + fields[1]))
        if not ok:
            raise ImageError("line %d of the flash dump is not \"ADDRESS BYTES\" (8 hex digits, a blank, "
                             "whole words as hex pairs)" % number)
        address = int(fields[0], 16)
        run = bytes.fromhex(fields[1])
        for k in range(0, len(run), 2):
            words[address + k // 2] = (run[k], run[k + 1])
    return words


def compare_flash(blocks, words, limit=8):
    """Differences (in words, at most limit, then a count) between an image's blocks and a flash dump."""
    want = {}
    for address, data in blocks:
        for k in range(0, len(data) - 1, 2):
            want[address + k // 2] = (data[k], data[k + 1])
    notes = []
    for address in sorted(want):
        if address not in words:
            notes.append("word 0x%06X: not written (the image has %02X%02X)" % ((address,) + want[address]))
        elif words[address] != want[address]:
            notes.append("word 0x%06X: the image has %02X%02X, the flash %02X%02X"
                         % ((address,) + want[address] + words[address]))
    for address in sorted(set(words) - set(want)):
        notes.append("word 0x%06X: written (%02X%02X) but not in the image" % ((address,) + words[address]))
    if len(notes) > limit:
        notes = notes[:limit] + ["... %d more" % (len(notes) - limit)]
    return notes


def to_binary(blocks, fill=0xFF, max_span=MAX_DATA_BYTES):
    """(base word address, bytes) covering all blocks, gaps filled with the fill byte."""
    if not blocks:
        raise ImageError("the image has no block")
    check_blocks(blocks)
    base = min(address for address, _ in blocks)
    top = max(address + len(data) // 2 for address, data in blocks)
    if 2 * (top - base) > max_span:
        raise ImageError("the blocks span %d words, more than a raw binary of %d bytes holds"
                         % (top - base, max_span))
    out = bytearray([fill]) * (2 * (top - base))
    for address, data in blocks:
        start = 2 * (address - base)
        out[start:start + len(data)] = data
    return base, bytes(out)


def intel_hex_blocks(path, address_unit="byte", pad=False):
    """[(word_address, data)] of an Intel HEX file: one block per contiguous run, at most
    65,535 words each. address_unit "byte": the file's addresses name bytes (two per word, low
    byte first); "word": they name 16-bit words, each record's data two bytes a word."""
    intelhex = _import_intelhex()
    try:
        hexfile = intelhex.IntelHex(path)
    except (intelhex.IntelHexError, ValueError) as e:
        raise ImageError("%s is not a readable Intel HEX file: %s" % (path, e))
    unit = 2 if address_unit == "word" else 1
    runs = []
    for start, end in hexfile.segments():
        data = hexfile.tobinstr(start=start, end=end - 1)
        byte_start = start * unit
        if byte_start % 2:
            if not pad:
                raise ImageError("%s: the data at byte address 0x%X begin inside a word; --pad fills the "
                                 "missing byte with 0xFF" % (path, byte_start))
            data = b"\xff" + data
            byte_start -= 1
        if unit == 1 and runs and runs[-1][0] + len(runs[-1][1]) == byte_start:
            runs[-1] = (runs[-1][0], runs[-1][1] + data)
        else:
            runs.append((byte_start, data))
    blocks = []
    for byte_start, data in runs:
        if len(data) % 2:
            if not pad:
                raise ImageError("%s: the data at byte address 0x%X end inside a word; --pad fills the "
                                 "missing byte with 0xFF" % (path, byte_start + len(data) - 1))
            data = pad_to_words(data)
        blocks += consecutive_blocks(byte_start // 2, data)
    if not blocks:
        raise ImageError("%s holds no data" % path)
    return blocks


def consecutive_blocks(address, data):
    """[(word_address, data)]: data from address on, cut into blocks of at most 65,535 words."""
    return [(address + k // 2, data[k:k + 2 * MAX_WORDS]) for k in range(0, len(data), 2 * MAX_WORDS)]


def os_problem(error):
    """An OSError in words: the file, and why ("no such file", "permission denied")."""
    import errno
    why = {errno.ENOENT: "no such file", errno.EACCES: "permission denied", errno.EISDIR: "a directory, not a file",
           errno.ENOTDIR: "a folder on its path is not a folder", errno.ENOSPC: "no space left on the device",
           errno.EROFS: "the file system is read-only"}.get(error.errno)
    if why is None:
        why = (error.strerror or str(error)).lower()
    return "%s: %s" % (error.filename, why) if error.filename else why


def _import_intelhex():
    try:
        import intelhex
    except ImportError:
        # Debian's python3-intelhex lives where an interpreter of its own (a virtual
        # environment, pyenv) does not look.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import intelhex
        except ImportError:
            raise ImageError("Intel HEX input needs the intelhex module (Debian: apt-get install python3-intelhex)")
    return intelhex


def write_image(path, blocks, entry_point=DEFAULT_ENTRY, per_line=16):
    image = ascii_hex(boot_table(blocks, entry_point), per_line)
    with open(path, "wb") as f:
        f.write(image)
    return image


def _int(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)


def _read_raw(path):
    with open(path, "rb") as f:
        return f.read()


def _cmd_from_binary(args):
    data = _read_raw(args.raw)
    if len(data) % 2 and not args.pad:
        raise ImageError("%s has an odd length (%d bytes); use --pad to add a 0xFF byte" % (args.raw, len(data)))
    blocks = consecutive_blocks(args.address, pad_to_words(data)) if data else [(args.address, data)]
    write_image(args.output, blocks, args.entry, args.per_line)
    if len(blocks) > 1:
        print("%s: %d consecutive blocks from %s" % (args.output, len(blocks), args.raw))
    return 0


def _cmd_from_intel_hex(args):
    blocks = intel_hex_blocks(args.hexfile, args.address_unit, args.pad)
    write_image(args.output, blocks, args.entry, args.per_line)
    print("%s: %d blocks from %s" % (args.output, len(blocks), args.hexfile))
    return 0


def _cmd_make(args):
    blocks = []
    for block in args.block:
        address_text, sep, path = block.partition(":")
        if not sep or not path:
            raise ImageError("--block wants ADDR:RAWFILE, got %r" % block)
        try:
            address = int(address_text, 0)
        except ValueError:
            raise ImageError("bad block address %r" % address_text)
        data = _read_raw(path)
        if len(data) % 2 and not args.pad:
            raise ImageError("%s has an odd length (%d bytes); use --pad to add a 0xFF byte" % (path, len(data)))
        blocks += consecutive_blocks(address, pad_to_words(data)) if data else [(address, data)]
    write_image(args.output, blocks, args.entry, args.per_line)
    return 0


def _cmd_dump(args):
    data = read_data(args.image)
    entry, blocks, end = parse_table(data)
    print("entry point 0x%06X, %d data bytes, %d blocks" % (entry, len(data), len(blocks)))
    total = 0
    for n, (address, payload) in enumerate(blocks, 1):
        words = len(payload) // 2
        last = address + words - 1
        past = " (runs past the 32-bit address space)" if last >= ADDRESS_SPACE else ""
        print("block %d: words 0x%06X-0x%06X, %d bytes%s" % (n, address, last, len(payload), past))
        total += len(payload)
    print("total %d bytes in blocks" % total)
    if end < len(data):
        print("%d data bytes after the table's end are not sent" % (len(data) - end))
    return 0


def _cmd_to_binary(args):
    _, blocks = read_image(args.image)
    base, raw = to_binary(blocks, args.fill)
    with open(args.output, "wb") as f:
        f.write(raw)
    print("%s: %d bytes from word address 0x%06X (from-binary --address 0x%06X makes one block of it)"
          % (args.output, len(raw), base, base))
    return 0


def _cmd_verify(args):
    _, blocks = read_image(args.image)
    with open(args.flash, "r", encoding="ascii", errors="replace") as f:
        words = parse_flash_dump(f.read())
    notes = compare_flash(blocks, words)
    if notes:
        print("the flash differs from %s:" % args.image)
        for note in notes:
            print("  " + note)
        return 1
    print("flash verified: %d blocks, %d bytes" % (len(blocks), sum(len(d) for _, d in blocks)))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="ostrana_image.py",
                                     description="Build and read ASCII-hex boot-table images.")
    parser.add_argument("--version", action="version", version="ostrana_image.py " + VERSION)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("from-binary", help="one raw binary as a one-block image")
    p.add_argument("raw", help="raw binary file (even length)")
    p.add_argument("--address", type=_int, required=True, help="word address of the block")
    p.add_argument("--entry", type=_int, default=DEFAULT_ENTRY, help="entry point (default 0x3F7FF6)")
    p.add_argument("--pad", action="store_true", help="pad an odd length with one 0xFF byte")
    p.add_argument("--per-line", type=int, default=16, help="bytes per line (default 16)")
    p.add_argument("-o", "--output", required=True, help="image file to write")
    p.set_defaults(run=_cmd_from_binary)

    p = sub.add_parser("from-intel-hex", help="an Intel HEX file as an image, one block per contiguous run")
    p.add_argument("hexfile", help="Intel HEX file")
    p.add_argument("--address-unit", choices=("byte", "word"), default="byte",
                   help="what the file's addresses count: bytes (default; two per word) or 16-bit words")
    p.add_argument("--entry", type=_int, default=DEFAULT_ENTRY, help="entry point (default 0x3F7FF6)")
    p.add_argument("--pad", action="store_true", help="fill a half word at a run's ends with 0xFF")
    p.add_argument("--per-line", type=int, default=16, help="bytes per line (default 16)")
    p.add_argument("-o", "--output", required=True, help="image file to write")
    p.set_defaults(run=_cmd_from_intel_hex)

    p = sub.add_parser("make", help="an image of several blocks")
    p.add_argument("--block", action="append", required=True, metavar="ADDR:RAWFILE",
                   help="a block: word address and raw binary file (repeatable)")
    p.add_argument("--entry", type=_int, default=DEFAULT_ENTRY, help="entry point (default 0x3F7FF6)")
    p.add_argument("--pad", action="store_true", help="pad an odd length with one 0xFF byte")
    p.add_argument("--per-line", type=int, default=16, help="bytes per line (default 16)")
    p.add_argument("-o", "--output", required=True, help="image file to write")
    p.set_defaults(run=_cmd_make)

    p = sub.add_parser("dump", help="list the blocks of an image")
    p.add_argument("image", help="ASCII-hex image file")
    p.set_defaults(run=_cmd_dump)

    p = sub.add_parser("to-binary", help="the blocks of an image as one raw binary")
    p.add_argument("image", help="ASCII-hex image file")
    p.add_argument("--fill", type=_int, default=0xFF, help="byte for the gaps between blocks (default 0xFF)")
    p.add_argument("-o", "--output", required=True, help="raw binary to write")
    p.set_defaults(run=_cmd_to_binary)

    p = sub.add_parser("verify", help="compare an image with a flash dump (ostrana-sim --flash-out)")
    p.add_argument("image", help="ASCII-hex image file")
    p.add_argument("flash", help="flash dump: lines of an 8-digit hex word address and the words' bytes")
    p.set_defaults(run=_cmd_verify)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except ImageError as e:
        print("ostrana_image.py: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("ostrana_image.py: %s" % os_problem(e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
