#!/usr/bin/env python3
"""Checks the export and import tables of the Windows DLL, as objdump -p shows them.

    check_exports.py [--objdump i686-w64-mingw32-objdump] [--bits 32|64] path/to/ostrana.dll

With --bits, the DLL must be of that width (PE32 for i386, PE32+ for x86-64).
Exactly the names of the export list (src/api/exports.list), ordinals 1, 2, ... in
alphabetical order of the names, each second name at the address of the function it names
(readstring at readarray's, stop_test at stop_update's), no other shared address, and
imports from system DLLs only and none of the wall clock. Prints each problem; exit 1 when
any. With --clock-only (for a program: ostrana.exe), only the last check.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import export_list  # noqa: E402

NAMES, ALIASES = export_list.read()
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
FORMATS = {32: "pei-i386", 64: "pei-x86-64"}


def parse(text):
    """(ordinal base, {EAT index: RVA}, {name: EAT index}, [imported DLL names])."""
    base = None
    addresses = {}
    name_index = {}
    imports = re.findall(r"^\s*DLL Name:\s*(\S+)", text, re.M)
    section = None
    for line in text.splitlines():
        m = re.match(r"Export Address Table -- Ordinal Base (\d+)", line)
        if m:
            base, section = int(m.group(1)), "eat"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            m = re.search(r"Ordinal Base (\d+)", line)
            if m:
                base = int(m.group(1))
            section = "names"
            continue
        if not line.strip():
            section = None
            continue
        if section == "eat":
            # "[   0] +base[   1] 15e0 Export RVA" (older binutils: "[   0] 000015e0 Export RVA")
            m = re.match(r"\s*\[\s*(\d+)\]\s+(?:\+base\[\s*\d+\]\s+)?([0-9a-fA-F]+)\s+(Export|Forwarder) RVA", line)
            if m:
                addresses[int(m.group(1))] = (int(m.group(2), 16), m.group(3))
        elif section == "names":
            # "[   0] close_comx": the index into the export address table (ordinal - base)
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s*$", line)
            if m:
                name_index[m.group(2)] = int(m.group(1))
    return base, addresses, name_index, imports


def problems(text, bits=None):
    base, addresses, name_index, imports = parse(text)
    found = []
    if bits is not None:
        m = re.search(r"file format (\S+)", text)
        fmt = m.group(1) if m else None
        if fmt != FORMATS[bits]:
            found.append(f"file format {fmt}, expected {FORMATS[bits]} ({bits}-bit)")
    if base is None or not name_index:
        return ["no export table found in the objdump output"]
    if base != 1:
        found.append(f"ordinal base {base}, expected 1")
    if len(addresses) != len(NAMES):
        found.append(f"{len(addresses)} export address entries, expected {len(NAMES)}")
    for name in sorted(set(name_index) - set(NAMES)):
        found.append(f"unexpected export {name}")
    for name in NAMES:
        if name not in name_index:
            found.append(f"missing export {name}")
    for expected_ordinal, name in enumerate(sorted(NAMES), start=1):
        if name in name_index and name_index[name] + base != expected_ordinal:
            found.append(f"{name}: ordinal {name_index[name] + base}, expected {expected_ordinal}")

    def rva(name):
        entry = addresses.get(name_index.get(name, -1))
        return entry[0] if entry else None

    for name in NAMES:
        entry = addresses.get(name_index.get(name, -1))
        if entry and entry[1] != "Export":
            found.append(f"{name} is a forwarder, not a function of the DLL")
    for alias, target in ALIASES.items():
        if rva(alias) is None or rva(alias) != rva(target):
            found.append(f"{alias} is not at the address of {target}")
    by_address = {}
    for name in NAMES:
        if rva(name) is not None:
            by_address.setdefault(rva(name), []).append(name)
    alias_pairs = [{alias, target} for alias, target in ALIASES.items()]
    for shared in by_address.values():
        if len(shared) > 1 and set(shared) not in alias_pairs:
            found.append("one address for " + ", ".join(shared))
    distinct = len(by_address)
    expected_distinct = len(NAMES) - len(ALIASES)
    if distinct != expected_distinct:
        found.append(f"{distinct} distinct function addresses, expected {expected_distinct}")
    if not imports:
        found.append("no import table found")
    for dll in imports:
        if dll.lower() not in ALLOWED_IMPORTS:
            found.append(f"imports {dll}, not a system DLL it may use")
    return found + clock_problems(text)


def clock_problems(text):
    """Times are measured by the monotonic clock; the wall clock steps."""
    names = re.findall(r"^\s*[0-9a-fA-F]+\s+\d+\s+(GetSystemTime(?:Precise)?AsFileTime)\s*$", text, re.M)
    return [f"imports {name}: the wall clock, where times need the monotonic clock" for name in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--bits", type=int, choices=sorted(FORMATS), help="the width the DLL must have")
    parser.add_argument("--clock-only", action="store_true", help="check only that no wall clock is imported")
    parser.add_argument("dll")
    args = parser.parse_args()
    if not os.path.isfile(args.dll):
        print(f"check_exports: {args.dll} does not exist: build the Windows side first "
              "(cmake --preset windows && cmake --build --preset windows)", file=sys.stderr)
        return 1
    try:
        out = subprocess.run([args.objdump, "-p", args.dll], check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE).stdout.decode(errors="replace")
    except FileNotFoundError:
        print(f"check_exports: {args.objdump} not found (install g++-mingw-w64-i686 and "
              "g++-mingw-w64-x86-64)", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"check_exports: {args.objdump} failed: {e.stderr.decode(errors='replace')}", file=sys.stderr)
        return 1
    found = clock_problems(out) if args.clock_only else problems(out, args.bits)
    if args.clock_only and "DLL Name:" not in out:
        found.append("no import table found")
    for p in found:
        print(f"check_exports: {p}")
    if found:
        return 1
    width = f" ({args.bits}-bit)" if args.bits else ""
    if args.clock_only:
        print(f"check_exports: {os.path.basename(args.dll)}{width}: no wall clock imported")
        return 0
    print(f"check_exports: {os.path.basename(args.dll)}{width}: {len(NAMES)} names, ordinals 1-{len(NAMES)}, "
          f"{len(ALIASES)} aliases, {len(NAMES) - len(ALIASES)} functions, system imports only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
