#!/usr/bin/env python3
"""The Linux library exports exactly the names of the export list, each under the library's
symbol version, with every second name at the address of the function it names.

    linux_exports_check.py [--nm nm] [--version-node OSTRANA_1] path/to/libostrana.so
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import export_list  # noqa: E402


def problems(nm_text, version_node, names, aliases):
    """Each way the `nm -D --defined-only` table differs from the list."""
    found = []
    address = {}
    for line in nm_text.splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue
        value, kind, symbol = fields
        if kind == "A" and symbol == version_node:
            continue  # the version node itself
        name, at, version = re.fullmatch(r"([^@]*)(@*)(.*)", symbol).groups()
        if (at, version) != ("@@", version_node):  # "@@": the default version, the one a host links to
            found.append(f"{symbol}: not under the version {version_node}")
        if name in address:
            found.append(f"{name} exported twice")
        address[name] = value
    for name in sorted(set(address) - set(names)):
        found.append(f"unexpected export {name}")
    for name in names:
        if name not in address:
            found.append(f"missing export {name}")
    for alias, target in aliases.items():
        if alias in address and address.get(alias) != address.get(target):
            found.append(f"{alias} is not at the address of {target}")
    functions = len(set(address.values()))
    if functions != len(names) - len(aliases):
        found.append(f"{functions} distinct function addresses, expected {len(names) - len(aliases)}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--version-node", default="OSTRANA_1")
    parser.add_argument("--list", default=export_list.DEFAULT_PATH)
    parser.add_argument("library")
    args = parser.parse_args()
    names, aliases = export_list.read(args.list)
    table = subprocess.run([args.nm, "-D", "--defined-only", args.library], check=True,
                           stdout=subprocess.PIPE).stdout.decode()
    found = problems(table, args.version_node, names, aliases)
    for p in found:
        print(f"linux_exports: {p}")
    if found:
        return 1
    print(f"{len(names)} names at {len(names) - len(aliases)} functions, version {args.version_node}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
