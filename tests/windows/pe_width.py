"""The width of a Windows program or DLL, read from its PE header."""

import struct

MACHINES = {0x014C: 32, 0x8664: 64}  # IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64


def pe_bits(path):
    """32 or 64 for an i386 or x86-64 PE file; None for anything else."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if len(head) < 0x40 or head[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if pe + 6 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        return None
    return MACHINES.get(struct.unpack_from("<H", head, pe + 4)[0])
