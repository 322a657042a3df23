#!/usr/bin/env python3
"""The export check must report each fault of a deliberately broken DLL.

Environment: OBJDUMP (the mingw objdump), BAD_DLL (bad_exports.dll of a Windows build),
BITS (that build's width, 32 or 64).
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_exports  # noqa: E402


class BrokenDllTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dll = os.environ["BAD_DLL"]
        if not os.path.isfile(dll):
            raise AssertionError(f"{dll} does not exist: build the Windows side first")
        cls.text = subprocess.run([os.environ["OBJDUMP"], "-p", dll], check=True,
                                  stdout=subprocess.PIPE).stdout.decode()
        cls.bits = int(os.environ["BITS"])

    def test_every_fault_is_reported(self):
        self.assertEqual(sorted(check_exports.problems(self.text)), sorted([
            "23 export address entries, expected 21",
            "unexpected export beep",
            "unexpected export leaked_helper",
            "error: ordinal 3, expected 2",
            "flush: ordinal 2, expected 3",
            "readstring is not at the address of readarray",
            "20 distinct function addresses, expected 19",
            "imports USER32.dll, not a system DLL it may use",
            "imports GetSystemTimeAsFileTime: the wall clock, where times need the monotonic clock",
        ]))

    def test_the_other_width_is_reported(self):
        other = 96 - self.bits
        self.assertIn(f"file format {check_exports.FORMATS[self.bits]}, expected "
                      f"{check_exports.FORMATS[other]} ({other}-bit)",
                      check_exports.problems(self.text, other))
        self.assertEqual(check_exports.problems(self.text, self.bits), check_exports.problems(self.text))

    def test_command_fails_and_names_the_faults(self):
        run = subprocess.run([sys.executable, check_exports.__file__, "--objdump",
                              os.environ["OBJDUMP"], os.environ["BAD_DLL"]],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"flush: ordinal 2, expected 3", run.stdout)

    def test_missing_dll_fails(self):
        run = subprocess.run([sys.executable, check_exports.__file__, "--objdump",
                              os.environ["OBJDUMP"], "/nonexistent/ostrana.dll"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"build the Windows side first", run.stdout)


if __name__ == "__main__":
    unittest.main()
