#!/usr/bin/env python3
"""The vocabulary (src/api/vocabulary.list) and what is made from it or written beside it: the
committed Python codes module is what the list makes, the public header defines exactly its
states and results, the README's tables of states and results hold exactly its codes, and the
generator refuses a list that would make wrong tables."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import make_vocabulary  # noqa: E402

VOCABULARY = make_vocabulary.read()


def readme_table(heading):
    """The first column of the table under the README's heading that starts so, as a set of
    ints ("-2 … -4" is a range)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    at = text.find("\n" + heading)
    if at < 0:
        raise AssertionError("README.md has no heading " + heading)
    codes = set()
    for line in text[at + 1:].splitlines()[1:]:
        if line.startswith("#"):
            break
        m = re.match(r"\| *(-?\d+)(?: *(?:…|\.\.\.) *(-?\d+))? *\|", line)
        if m:
            first, last = int(m.group(1)), int(m.group(2) or m.group(1))
            step = 1 if last >= first else -1
            codes.update(range(first, last + step, step))
    return codes


class VocabularyTest(unittest.TestCase):
    def test_committed_codes_module_is_what_the_list_makes(self):
        path = os.path.join(ROOT, "python", "ostrana", "codes.py")
        with open(path, encoding="utf-8") as f:
            committed = f.read()
        self.assertEqual(committed, make_vocabulary.python_module(VOCABULARY),
                         "make it again: python3 cmake/make_vocabulary.py --python python/ostrana/codes.py")
        self.assertEqual(make_vocabulary.main(["--check-python", path]), 0)

    def test_header_defines_exactly_the_listed_codes(self):
        with open(os.path.join(ROOT, "include", "ostrana.h"), encoding="utf-8") as f:
            header = f.read()
        for kind, entries in (("STATE", VOCABULARY.states), ("RESULT", VOCABULARY.results)):
            defined = {name: int(value) for name, value in
                       re.findall(r"#define OSTRANA_%s_(\w+) +(-?\d+)" % kind, header)}
            self.assertEqual(defined, {e.name: e.value for e in entries}, kind)

    def test_readme_tables_hold_exactly_the_listed_codes(self):
        self.assertEqual(readme_table("### States"), {s.value for s in VOCABULARY.states})
        self.assertEqual(readme_table("### Results"), {r.value for r in VOCABULARY.results})

    def test_each_phase_has_a_running_and_a_failed_state_with_an_exit_code(self):
        states = {s.value: s for s in VOCABULARY.states}
        for phase in VOCABULARY.phases:
            self.assertIn("phase %d" % phase.value, states[phase.value].get("words"))
            self.assertTrue(states[-phase.value].get("exit"), "state %d has no exit code" % -phase.value)

    def test_the_python_words_of_a_result_are_its_final_sentence(self):
        sys.path.insert(0, os.path.join(ROOT, "python"))
        try:
            from ostrana import codes
        finally:
            sys.path.pop(0)
        for r in VOCABULARY.results:
            self.assertEqual(codes.Result(r.value).describe(), r.get("final") or r.get("words"))
        self.assertNotEqual(codes.Result.FILE.describe(), VOCABULARY.results[2].get("words"))
        self.assertEqual(codes.PHASE_COUNT, len(VOCABULARY.phases))

    def test_faulty_lists_are_refused_naming_the_line(self):
        good = ("phase 1 loader\n"
                "state LOADER 1\n    token loader\n    words phase 1\n"
                "state LOADER_FAILED -1\n    token loader failed\n    words phase 1 failed\n    exit phase1\n"
                "result NONE 0\n    token none\n    words no result\n"
                "exit phase1 4\n    help phase 1 failed\n")
        cases = {
            "a field it does not take": (good.replace("    help phase 1 failed", "    words x"), ":13:"),
            "a field twice": (good.replace("    words no result\n", "    words no result\n    words again\n"), ":12:"),
            "a value twice": (good + "result OTHER 0\n    token o\n    words o\n", "also on line"),
            "an exit code that is not listed": (good.replace("    exit phase1", "    exit phase9"), "phase9"),
            "a phase without its failed state": (good.replace("state LOADER_FAILED -1", "state LOADER_FAILED -2"),
                                                 "phase 1"),
            "a missing sentence": (good.replace("    words no result\n", ""), "has no words"),
            "phases out of order": (good.replace("phase 1 loader", "phase 2 loader"), "in order"),
            "a record it cannot read": (good + "status X 1\n", ":14:"),
        }
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "vocabulary.list")
            with open(path, "w", encoding="utf-8") as f:
                f.write(good)
            self.assertEqual(len(make_vocabulary.read(path).states), 2)
            for what, (text, named) in cases.items():
                with self.subTest(what):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    with self.assertRaises(make_vocabulary.VocabularyError) as caught:
                        make_vocabulary.read(path)
                    self.assertIn(named, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
