#!/usr/bin/env python3
"""source_layers.py finds each kind of fault: on a copy of the tree, one include (or folder) that
breaks a rule at a time must be reported, and the copy as it is must pass.

Usage: source_layers_test.py ROOT
"""
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import source_layers  # noqa: E402

# (file to append to, or a folder to make; the line appended; what the report must say)
CASES = [
    ("src/update/update_job.cpp", '#include "api/globals.h"', "update includes api/"),
    ("src/update/loader_protocol.h", '#include "activity/activity.h"', "a shared header includes activity/activity.h"),
    ("tools/cli/watchdog.cpp", '#include "update/update_job.h"', "tools/cli includes update/update_job.h"),
    ("tools/cli/watchdog.cpp", '#include "../../src/update/update_job.h"', "climbs out of tools/cli"),
    ("tools/sim/line.cpp", '#include "serial/com_path.h"', "tools/sim includes serial/com_path.h"),
    ("tools/sim/line.cpp", '#include "ostrana.h"', "tools/sim includes ostrana.h"),
    ("tools/common/com_links.cpp", '#include "image/image_file.h"', "tools/common includes image/image_file.h"),
    ("bench/support.cpp", '#include "platform/monotonic.h"', "bench includes platform/monotonic.h"),
    ("tools/imagetool/ostrana_image.py", "from ostrana import images", "tools/imagetool imports the binding"),
    ("tools/newtool/", None, "tools/newtool: a folder without a rule"),
    ("src/newlayer/", None, "src/newlayer: a folder without a layer"),
]


def copy_tree(root, into):
    for part in ("src", "tools", "bench"):
        shutil.copytree(root / part, into / part)


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = pathlib.Path(scratch) / "tree"
        copy_tree(root, tree)
        clean = source_layers.faults(tree)
        if clean:
            failures.append(f"the unchanged copy has faults: {clean}")
        # A tool's own subfolder is its own, as from a file beside it or from the tool's top.
        (tree / "tools/cli/system").mkdir()
        (tree / "tools/cli/system/child.h").write_text("#pragma once\n")
        (tree / "tools/cli/system/child_posix.cpp").write_text('#include "child.h"\n')
        (tree / "tools/cli/main_extra.cpp").write_text('#include "system/child.h"\n#include "platform/monotonic.h"\n')
        own = source_layers.faults(tree)
        if own:
            failures.append(f"a tool's own subfolder and a shared header are reported: {own}")
        for target, line, expected in CASES:
            path = tree / target
            if line is None:
                path.mkdir()
                found = source_layers.faults(tree)
                path.rmdir()
            else:
                before = path.read_text(encoding="utf-8")
                path.write_text(before + line + "\n", encoding="utf-8")
                found = source_layers.faults(tree)
                path.write_text(before, encoding="utf-8")
            if not any(expected in fault for fault in found):
                failures.append(f"{target} + {line!r}: expected a fault with {expected!r}, got {found}")
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"source_layers finds all {len(CASES)} kinds of fault and passes the tree as it is")


if __name__ == "__main__":
    main()
