#!/usr/bin/env python3
"""The hand-written copies of the export list agree with it: the public header declares
exactly its names (and calls each second name the same function as the one it names), the
Python binding binds exactly its names, and the Linux export check reports a table that
differs from it."""

import importlib
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
import export_list  # noqa: E402
import linux_exports_check  # noqa: E402

NAMES, ALIASES = export_list.read()


class ExportListTest(unittest.TestCase):
    def test_header_declares_exactly_the_listed_names(self):
        with open(os.path.join(ROOT, "include", "ostrana.h"), encoding="utf-8") as f:
            header = f.read()
        declared = re.findall(r"\bOSTRANA_CALL\s+(\w+)\s*\(", header)
        self.assertEqual(sorted(declared), sorted(set(declared)), "a name is declared twice")
        self.assertEqual(sorted(declared), NAMES)
        for alias, target in ALIASES.items():
            self.assertRegex(header, r"The same function as %s\.[^\n]*\n[^\n]*OSTRANA_CALL %s\(" % (target, alias))

    def test_python_binding_binds_exactly_the_listed_names(self):
        python_dir = os.path.join(ROOT, "python")
        module_files = [os.path.join(python_dir, "ostrana.py"), os.path.join(python_dir, "ostrana", "__init__.py")]
        self.assertTrue(any(os.path.isfile(p) for p in module_files), "no Python module at " + " or ".join(module_files))
        sys.path.insert(0, python_dir)
        try:
            ostrana = importlib.import_module("ostrana")
        finally:
            sys.path.remove(python_dir)
        self.assertIn(os.path.normpath(ostrana.__file__), [os.path.normpath(p) for p in module_files])
        self.assertEqual(sorted(ostrana.FUNCTIONS), NAMES)
        for name in NAMES:
            self.assertTrue(callable(getattr(ostrana.Library, name, None)), f"Library.{name} is missing")

    def test_linux_export_check_reports_each_difference(self):
        def table(rows):
            return "".join("%016x %s %s\n" % row for row in rows)

        address = {name: 0x1000 + 0x10 * NAMES.index(ALIASES.get(name, name)) for name in NAMES}
        good = [(0, "A", "OSTRANA_1")] + [(address[n], "T", n + "@@OSTRANA_1") for n in NAMES]
        self.assertEqual(linux_exports_check.problems(table(good), "OSTRANA_1", NAMES, ALIASES), [])
        alias, target = sorted(ALIASES.items())[0]
        bad = [(0, "A", "OSTRANA_1"), (address[NAMES[0]], "T", NAMES[0] + "@OSTRANA_1")]  # not the default version
        bad += [(address[n], "T", n + "@@OSTRANA_1") for n in NAMES[2:] if n != alias]  # NAMES[1] missing
        bad += [(0xF000, "T", alias + "@@OSTRANA_1"), (0x9000, "T", "leaked_helper@@OSTRANA_1")]
        bad = table(bad)
        self.assertEqual(sorted(linux_exports_check.problems(bad, "OSTRANA_1", NAMES, ALIASES)), sorted([
            "%s@OSTRANA_1: not under the version OSTRANA_1" % NAMES[0],
            "unexpected export leaked_helper",
            "missing export %s" % NAMES[1],
            "%s is not at the address of %s" % (alias, target),
            "%d distinct function addresses, expected %d" % (len(NAMES) - len(ALIASES) + 1, len(NAMES) - len(ALIASES)),
        ]))


if __name__ == "__main__":
    unittest.main()
