#!/usr/bin/env python3
"""Regenerates loader.hex and firmware.hex beside this script (seeded, so always the same bytes).

loader.hex: three blocks for RAM at 0x008000.., entry 0x008000.
firmware.hex: five blocks in flash sectors B, A, E, G and J (never F), one of them 600 bytes,
the others chosen so the 128-byte chunks end both full and short.
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "imagetool"))

import ostrana_image  # noqa: E402

LOADER_ENTRY = 0x008000
LOADER_BLOCKS = [(0x008000, 1024), (0x008400, 400), (0x009000, 128)]

FIRMWARE_ENTRY = 0x3F7FF6
FIRMWARE_BLOCKS = [
    (0x3F4000, 600),   # sector B: 4 full chunks and 88 bytes
    (0x3F6000, 1024),  # sector A: 8 full chunks
    (0x3E8000, 1198),  # sector E: 9 full chunks and 46 bytes
    (0x3E0000, 256),   # sector G: 2 full chunks
    (0x3D8000, 1000),  # sector J: 7 full chunks and 104 bytes
]


def blocks_of(layout, rng):
    return [(address, bytes(rng.getrandbits(8) for _ in range(size))) for address, size in layout]


def main():
    rng = random.Random(0x05A17A)
    loader = blocks_of(LOADER_BLOCKS, rng)
    firmware = blocks_of(FIRMWARE_BLOCKS, rng)
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    ostrana_image.write_image(os.path.join(out_dir, "loader.hex"), loader, LOADER_ENTRY)
    ostrana_image.write_image(os.path.join(out_dir, "firmware.hex"), firmware, FIRMWARE_ENTRY)
    return 0


if __name__ == "__main__":
    sys.exit(main())
