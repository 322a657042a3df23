#!/usr/bin/env python3
"""The include layers of the tree: no arrow in src/ runs back up to the C edge, and the tools
and the bench reach the library only through its C interface and a few declared headers.

Usage: source_layers.py ROOT (the project's top folder).

src/: every #include "folder/..." of a file in one of the folders below must name a folder that
this folder may use; an unknown folder under src/ fails too, so that a new one is given its place.

tools/ and bench/: every quoted #include of a file under one of the folders of TOOLS must be the
folder's own (beside the file, or from the folder's top) or one of the headers that folder may
use from outside. The rule holds for every file of the folder, whatever its name; an unknown
folder under tools/ fails, and so does an include that climbs out with "..".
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
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".cpp", ".c")

# The library's C interface (include/).
PUBLIC = {"ostrana.h"}
# Made at build time from the one lists of src/api and the version (cmake/).
GENERATED = {"ostrana_version.h", "ostrana_vocabulary.h", "ostrana_exports.h"}
# What tools/common gives the other tools: the COM links and the loading of the library.
COMMON = {"com_links.h", "library_loader.h"}
# The headers of src/ a tool may include: one implementation of each rule, taken instead of a
# copy. A tool uses their constants and inline code, or links the small static library named,
# never the library's objects (the CLI loads the library at run time).
SHARED = {
    "update/loader_protocol.h": "the protocol table: the CLI's watchdog allows each step the exchanges it takes",
    "serial/line_settings.h": "the line's time-outs, which the protocol table's exchanges are sums of",
    "image/image_file.h": "the image reader (ostrana_image): the CLI checks images as the library reads them",
    "image/image_check.h": "the checks an update makes before it sends anything (ostrana_image)",
    "image/boot_table_parse.h": "the boot table of a firmware image (ostrana_image)",
    "serial/com_path.h": "where COM n lives (ostrana_com_path): the CLI names the ports the library opens",
    "platform/monotonic.h": "the one monotonic clock (ostrana_monotonic); the toolchain's steady_clock "
    "follows the wall clock on Windows",
}
# The bench times parts of the library against bare system calls, so it links the library's
# objects and reaches the parts it times.
TIMED_PARTS = {
    "serial/com_port.h": "the echo loop times the library's port",
    "update/update_job.h": "the job's echoed byte and its count of an image's data bytes",
}
# folder -> what its files may include from outside the folder.
TOOLS = {
    "tools/cli": PUBLIC | GENERATED | COMMON | set(SHARED),
    "tools/common": PUBLIC | GENERATED,
    # The simulator is an independent check of the library from outside: nothing of it.
    "tools/sim": {"ostrana_version.h"},
    # Python only: the image tool is an independent check too (PYTHON_ALONE).
    "tools/imagetool": set(),
    "bench": PUBLIC | COMMON | set(TIMED_PARTS),
}
# Folders whose Python must not import the binding (python/ostrana): their own readers.
PYTHON_ALONE = {"tools/imagetool"}
BINDING_IMPORT = re.compile(r"^\s*(import|from)\s+ostrana\b")


def sources(folder):
    return [p for p in sorted(folder.rglob("*")) if p.suffix in SOURCES]


def src_faults(src):
    found = []
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for unknown in sorted(folders - set(MAY_USE) - {EDGE}):
        found.append(f"src/{unknown}: a folder without a layer; give it its place in {__file__}")
    for folder, allowed in MAY_USE.items():
        if folder not in folders:
            found.append(f"src/{folder}: missing")
            continue
        for path in sources(src / folder):
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) in allowed | {folder}:
                    continue
                found.append(f"{path.relative_to(src.parent)}:{number}: {folder} includes {match.group(1)}/ ({line.strip()})")
    return found


def shared_faults(root):
    """Every declared header exists, and includes of src/ only what is declared with it: a tool
    that takes one sees nothing undeclared."""
    found = []
    for group in (SHARED, TIMED_PARTS):
        for header in sorted(group):
            if not (root / "src" / header).is_file():
                found.append(f"src/{header}: declared in {__file__} but missing")
    for header in sorted(SHARED):
        path = root / "src" / header
        if not path.is_file():
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = QUOTED_INCLUDE.match(line)
            if match and match.group(1) not in SHARED:
                found.append(f"src/{header}:{number}: a shared header includes {match.group(1)}, which is not shared")
    return found


def tool_faults(root):
    found = []
    present = {f"tools/{p.name}" for p in (root / "tools").iterdir() if p.is_dir()}
    if (root / "bench").is_dir():
        present.add("bench")
    for unknown in sorted(present - set(TOOLS)):
        found.append(f"{unknown}: a folder without a rule; give it its place in {__file__}")
    for folder, allowed in TOOLS.items():
        top = root / folder
        if folder not in present:
            found.append(f"{folder}: missing")
            continue
        for path in sources(top):
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = QUOTED_INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                where = f"{path.relative_to(root)}:{number}"
                if ".." in pathlib.PurePosixPath(name).parts:
                    found.append(f"{where}: climbs out of {folder} ({line.strip()})")
                elif (path.parent / name).is_file() or (top / name).is_file() or name in allowed:
                    continue
                else:
                    found.append(f"{where}: {folder} includes {name}, which is not among the headers it may use")
        if folder in PYTHON_ALONE:
            for path in sorted(top.rglob("*.py")):
                for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                    if BINDING_IMPORT.match(line):
                        found.append(f"{path.relative_to(root)}:{number}: {folder} imports the binding ({line.strip()})")
    return found


def faults(root):
    return src_faults(root / "src") + shared_faults(root) + tool_faults(root)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: source_layers.py ROOT")
    found = faults(pathlib.Path(sys.argv[1]))
    for fault in found:
        print(fault)
    if found:
        sys.exit(1)
    print("every folder of src/ includes only the layers below it; the tools and the bench only what they may")


if __name__ == "__main__":
    main()
