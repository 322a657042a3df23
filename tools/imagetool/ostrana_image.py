#!/usr/bin/env python3
"""Builds and reads Ostrana image files: the processor's 8-bit boot table, written as ASCII hex.

As a module:
    boot_table(blocks, entry_point=0x3F7FF6, key=0x08AA) -> bytes
    ascii_hex(data, per_line=16) -> bytes
    parse_ascii_hex(text_bytes) -> bytes
    parse_boot_table(data) -> (entry_point, [(address, bytes), ...])
    read_image(path) -> (entry_point, [(address, bytes), ...])

As a program:
    ostrana_image.py from-binary RAW --address 0x3F4000 [--entry ADDR] -o OUT.hex
    ostrana_image.py make --block ADDR:RAWFILE [--block ...] [--entry ADDR] -o OUT.hex
    ostrana_image.py dump IMAGE.hex
"""

import argparse
import sys

STX = 0x02
ETX = 0x03
CR = 0x0D
LF = 0x0A
BLANK = 0x20

DEFAULT_ENTRY = 0x3F7FF6
DEFAULT_KEY = 0x08AA
PREAMBLE_LENGTH = 22
MAX_WORDS = 0xFFFF


class ImageError(ValueError):
    """An image or block that cannot be written or read as a boot table."""


def _word(value):
    return bytes((value & 0xFF, (value >> 8) & 0xFF))


def _address(value):
    # high word first, each word low byte first: bits 16-23, 24-31, 0-7, 8-15
    return _word(value >> 16) + _word(value)


def boot_table(blocks, entry_point=DEFAULT_ENTRY, key=DEFAULT_KEY):
    """The boot table for blocks, a list of (word_address, data_bytes) with even lengths."""
    if not 0 <= key <= 0xFFFF:
        raise ImageError("key word out of range: %r" % key)
    if not 0 <= entry_point <= 0xFFFFFFFF:
        raise ImageError("entry point out of range: %r" % entry_point)
    out = bytearray(_word(key))
    out += bytes(16)
    out += _address(entry_point)
    for address, data in blocks:
        data = bytes(data)
        if not 0 <= address <= 0xFFFFFFFF:
            raise ImageError("block address out of range: 0x%X" % address)
        if not data:
            # a word count of 0 would end the table here
            raise ImageError("block at 0x%06X is empty" % address)
        if len(data) % 2:
            raise ImageError("block at 0x%06X has an odd length (%d bytes)" % (address, len(data)))
        words = len(data) // 2
        if words > MAX_WORDS:
            raise ImageError("block at 0x%06X is longer than %d words" % (address, MAX_WORDS))
        out += _word(words)
        out += _address(address)
        out += data
    out += b"\x00\x00"
    return bytes(out)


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


def parse_boot_table(data):
    """(entry_point, [(word_address, data_bytes), ...]) of a boot table; bytes after its end ignored."""
    data = bytes(data)
    if len(data) < PREAMBLE_LENGTH:
        raise ImageError("boot table shorter than its %d-byte preamble" % PREAMBLE_LENGTH)

    def word(i):
        return data[i] | (data[i + 1] << 8)

    entry = (word(18) << 16) | word(20)
    blocks = []
    i = PREAMBLE_LENGTH
    while True:
        if i + 2 > len(data):
            raise ImageError("boot table ends without its terminating zero word count")
        words = word(i)
        if words == 0:
            return entry, blocks
        if i + 6 > len(data):
            raise ImageError("block header at byte %d is cut short" % i)
        address = (word(i + 2) << 16) | word(i + 4)
        start = i + 6
        end = start + 2 * words
        if end > len(data):
            raise ImageError("block at 0x%06X is cut short (%d of %d bytes)"
                             % (address, len(data) - start, 2 * words))
        blocks.append((address, data[start:end]))
        i = end


def read_image(path):
    """(entry_point, blocks) of the ASCII-hex image file at path."""
    with open(path, "rb") as f:
        return parse_boot_table(parse_ascii_hex(f.read(), require_etx=True))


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
    if len(data) % 2:
        if not args.pad:
            raise ImageError("%s has an odd length (%d bytes); use --pad to add a 0xFF byte"
                             % (args.raw, len(data)))
        data += b"\xff"
    write_image(args.output, [(args.address, data)], args.entry, args.per_line)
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
        blocks.append((address, _read_raw(path)))
    write_image(args.output, blocks, args.entry, args.per_line)
    return 0


def _cmd_dump(args):
    with open(args.image, "rb") as f:
        text = f.read()
    if ETX not in text:
        print("%s: warning: no ETX, the library refuses this file" % args.image, file=sys.stderr)
    data = parse_ascii_hex(text)
    entry, blocks = parse_boot_table(data)
    print("entry point 0x%06X, %d data bytes, %d blocks" % (entry, len(data), len(blocks)))
    total = 0
    for n, (address, payload) in enumerate(blocks, 1):
        words = len(payload) // 2
        print("block %d: words 0x%06X-0x%06X, %d bytes" % (n, address, address + words - 1, len(payload)))
        total += len(payload)
    print("total %d bytes in blocks" % total)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="ostrana_image.py",
                                     description="Build and read ASCII-hex boot-table images.")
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

    p = sub.add_parser("make", help="an image of several blocks")
    p.add_argument("--block", action="append", required=True, metavar="ADDR:RAWFILE",
                   help="a block: word address and raw binary file (repeatable)")
    p.add_argument("--entry", type=_int, default=DEFAULT_ENTRY, help="entry point (default 0x3F7FF6)")
    p.add_argument("--per-line", type=int, default=16, help="bytes per line (default 16)")
    p.add_argument("-o", "--output", required=True, help="image file to write")
    p.set_defaults(run=_cmd_make)

    p = sub.add_parser("dump", help="list the blocks of an image")
    p.add_argument("image", help="ASCII-hex image file")
    p.set_defaults(run=_cmd_dump)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (ImageError, OSError) as e:
        print("ostrana_image.py: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
