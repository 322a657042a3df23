"""Every name the developer pages put in backticks exists: an identifier somewhere in the
project's files, a path (or a pattern of paths) among them. A page that names a function,
class, constant or file that was renamed or removed fails here.

    doc_names.py ROOT
"""

import fnmatch
import os
import re
import subprocess
import sys

PAGES = ["docs/DEVELOPING.md", "CONTRIBUTING.md"]
# Backticked words that are not names in the code: the naming schemes themselves and the
# suffixes of a system's file.
NOT_NAMES = {"PascalCase", "snake_case", "UPPER_SNAKE_CASE", "g_", "_posix", "_w32"}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?")


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True)
    return out.stdout.split()


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    files = tracked_files(root)
    text = []
    for name in files:
        if name in PAGES:
            continue
        try:
            with open(os.path.join(root, name), errors="replace") as f:
                text.append(f.read())
        except OSError:
            pass
    everything = "\n".join(text)
    missing = []
    for page in PAGES:
        with open(os.path.join(root, page)) as f:
            page_text = f.read()
        for quoted in sorted(set(re.findall(r"`([^`\n]+)`", page_text))):
            if quoted in NOT_NAMES:
                continue
            if IDENTIFIER.fullmatch(quoted):
                word = quoted.replace("()", "").split("::")[-1]
                # A test's name may be made in CMake from the flavour and its own part
                # (windows_e2e_wine from wine_test(e2e_wine ...)).
                own = word.split("_", 1)[1] if word.startswith(("windows_", "windows64_")) else word
                if not re.search(r"\b%s\b" % re.escape(own), everything):
                    missing.append("%s: `%s` is in no file of the project" % (page, quoted))
            elif "/" in quoted and " " not in quoted and not quoted.startswith(("build/", "/")):
                pattern = re.sub(r"<[^>]+>", "*", quoted.rstrip("/"))
                if not any(f == pattern or f.startswith(pattern + "/") or fnmatch.fnmatch(f, pattern)
                           or fnmatch.fnmatch(f, pattern + ".*") for f in files):
                    missing.append("%s: `%s` names no file of the project" % (page, quoted))
    for m in missing:
        print(m)
    print("%d missing" % len(missing))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
