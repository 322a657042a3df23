#!/usr/bin/env python3
"""The folders of src/ include only the layers below them: no arrow runs back up to the C edge.

Usage: source_layers.py SRC_DIR. Every #include "folder/..." of a file in one of the folders below
must name a folder that this folder may use; an unknown folder under src/ fails too, so that a new
one is given its place here.
"""
import pathlib
import re
import sys

# folder -> the folders its files may include (itself always). src/api, the C edge, uses them all.
MAY_USE = {
    "platform": set(),
    "checksum": set(),
    "activity": {"platform"},
    "serial": {"platform"},
    "image": {"platform"},
    "update": {"activity", "checksum", "image", "platform", "serial"},
    "exercise": {"activity", "platform", "serial"},
}
EDGE = "api"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def faults(src):
    found = []
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for unknown in sorted(folders - set(MAY_USE) - {EDGE}):
        found.append(f"src/{unknown}: a folder without a layer; give it its place in {__file__}")
    for folder, allowed in MAY_USE.items():
        if folder not in folders:
            found.append(f"src/{folder}: missing")
            continue
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) in allowed | {folder}:
                    continue
                found.append(f"{path.relative_to(src.parent)}:{number}: {folder} includes {match.group(1)}/ ({line.strip()})")
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: source_layers.py SRC_DIR")
    found = faults(pathlib.Path(sys.argv[1]))
    for fault in found:
        print(fault)
    if found:
        sys.exit(1)
    print("every folder of src/ includes only the layers below it")


if __name__ == "__main__":
    main()
