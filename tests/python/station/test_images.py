"""The station's image folder: which names it takes, the private copies, and the check by the built
ostrana program; and how the station finds and runs that program."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from simrun import required_path  # noqa: E402
from ostrana.station.images import ImageFolder, ImageRefused  # noqa: E402
from ostrana.station.programs import ProgramFailed, find_cli, run_json  # noqa: E402

CLI = required_path("OSTRANA_CLI")
SAMPLES = os.path.join(ROOT, "samples")


def sha256sum(path):
    return subprocess.run(["sha256sum", path], check=True, stdout=subprocess.PIPE, text=True).stdout.split()[0]


class ImageFolderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        top = self.tmp.name
        self.dir = os.path.join(top, "images")
        os.mkdir(self.dir)
        for name in ("loader.hex", "firmware.hex"):
            shutil.copy(os.path.join(SAMPLES, name), self.dir)
        shutil.copy(os.path.join(SAMPLES, "loader.hex"), os.path.join(top, "outside.hex"))
        os.mkdir(os.path.join(self.dir, "old"))
        shutil.copy(os.path.join(SAMPLES, "firmware.hex"), os.path.join(self.dir, "old", "firmware.hex"))
        os.symlink(os.path.join(top, "outside.hex"), os.path.join(self.dir, "out-link.hex"))
        os.symlink("../outside.hex", os.path.join(self.dir, "relative-out.hex"))
        os.symlink("old/firmware.hex", os.path.join(self.dir, "into-sub.hex"))
        os.symlink(top, os.path.join(self.dir, "up"))
        os.symlink("missing.hex", os.path.join(self.dir, "dangling.hex"))
        os.symlink("firmware.hex", os.path.join(self.dir, "current.hex"))  # inside: taken
        os.mkfifo(os.path.join(self.dir, "pipe.hex"))
        self.folder = ImageFolder(self.dir, CLI)

    def tearDown(self):
        self.folder.close()
        self.tmp.cleanup()

    def test_names_are_the_regular_files_and_inside_links(self):
        self.assertEqual(self.folder.names(), ["current.hex", "firmware.hex", "loader.hex"])

    def test_names_that_leave_the_folder_or_are_no_image_are_refused(self):
        absolute = os.path.join(self.dir, "loader.hex")
        cases = [
            ("../outside.hex", "is a path"),
            ("old/../loader.hex", "is a path"),
            ("./loader.hex", "is a path"),
            ("loader.hex/", "is a path"),
            ("..", "is a path"),
            (".", "is a path"),
            (absolute, "is a path"),  # the folder's own file, spelled as an absolute path
            ("/etc/passwd", "is a path"),
            ("old\\firmware.hex", "is a path"),
            ("..\\outside.hex", "is a path"),
            ("loader.hex\0.txt", "NUL"),
            ("", "no image named"),
            (None, "no image named"),
            ("LOADER.HEX", "no image"),
            ("missing.hex", "no image"),
            ("out-link.hex", "not in the image folder"),
            ("relative-out.hex", "not in the image folder"),
            ("into-sub.hex", "not in the image folder"),
            ("up", "not in the image folder"),
            ("dangling.hex", "cannot be read"),
            ("old", "is a folder"),
            ("pipe.hex", "not a regular file"),  # refused without opening it: a FIFO would block
        ]
        for name, words in cases:
            for loader, firmware in ((name, "firmware.hex"), ("loader.hex", name)):
                with self.subTest(loader=loader, firmware=firmware):
                    with self.assertRaises(ImageRefused) as caught:
                        self.folder.choose(loader, firmware)
                    self.assertIn(words, str(caught.exception))
        self.assertIsNone(self.folder._copies)  # nothing was copied for a refused pair

    def test_a_good_pair_is_copied_and_checked(self):
        chosen = ImageFolder(os.path.join(self.tmp.name, "images", "..", "images"), CLI).choose(
            "loader.hex", "current.hex")
        self.assertTrue(chosen["ok"])
        self.assertIsNone(chosen["message"])
        for role, name, source, blocks, data_bytes in (("loader", "loader.hex", "loader.hex", 3, 1594),
                                                        ("firmware", "current.hex", "firmware.hex", 5, 4132)):
            image = chosen[role]
            original = os.path.join(self.dir, source)
            self.assertEqual((image["name"], image["ok"], image["block_count"], image["data_bytes"],
                              image["size"], image["sha256"], image["warning"], image["reason"]),
                             (name, True, blocks, data_bytes, os.path.getsize(original), sha256sum(original),
                              None, None))
            self.assertFalse(image["path"].startswith(self.dir))
            self.assertEqual(sha256sum(image["path"]), image["sha256"])
        with open(os.path.join(self.dir, "firmware.hex"), "w") as f:
            f.write("changed after the check")  # the copy, not the folder's file, is what is flashed
        self.assertEqual(sha256sum(chosen["firmware"]["path"]), chosen["firmware"]["sha256"])
        again = self.folder.choose("loader.hex", "loader.hex")  # one file as both: two copies
        self.assertNotEqual(again["loader"]["path"], again["firmware"]["path"])

    def test_a_cut_image_is_refused_with_the_check_s_reason(self):
        with open(os.path.join(SAMPLES, "firmware.hex"), "rb") as f:
            data = f.read()
        cut = os.path.join(self.dir, "cut.hex")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        said = subprocess.run([CLI, "check", "--json", "--", os.path.join(SAMPLES, "loader.hex"), cut],
                              stdout=subprocess.PIPE, text=True)
        self.assertEqual(said.returncode, 3)
        reason = [line for line in said.stdout.splitlines() if '"role":"firmware"' in line][0]
        chosen = self.folder.choose("loader.hex", "cut.hex")
        self.assertFalse(chosen["ok"])
        self.assertTrue(chosen["loader"]["ok"])
        self.assertFalse(chosen["firmware"]["ok"])
        self.assertTrue(chosen["firmware"]["reason"])
        self.assertIn(chosen["firmware"]["reason"].replace('"', '\\"'), reason)
        self.assertIn("firmware cut.hex: " + chosen["firmware"]["reason"], chosen["message"])

    def test_a_swapped_pair_is_warned_by_name(self):
        chosen = self.folder.choose("firmware.hex", "loader.hex")
        self.assertTrue(chosen["ok"])  # a warning does not refuse
        for role in ("loader", "firmware"):
            warning = chosen[role]["warning"]
            self.assertIn("swapped", warning)
            self.assertNotIn(chosen[role]["path"], warning)
            self.assertIn(chosen[role]["name"], warning)

    def test_a_check_that_cannot_run_is_not_a_pass(self):
        chosen = ImageFolder(self.dir, os.path.join(self.tmp.name, "no-ostrana")).choose("loader.hex", "firmware.hex")
        self.assertFalse(chosen["ok"])
        self.assertIn("could not be checked", chosen["message"])
        not_the_cli = ImageFolder(self.dir, "/bin/true").choose("loader.hex", "firmware.hex")
        self.assertFalse(not_the_cli["ok"])
        self.assertIn("no verdict", not_the_cli["message"])

    def test_a_folder_that_is_not_there(self):
        with self.assertRaisesRegex(ImageRefused, "--images"):
            ImageFolder(os.path.join(self.dir, "loader.hex"), CLI)


class ProgramsTest(unittest.TestCase):
    def test_find_cli_order_and_refusals(self):
        with mock.patch.dict(os.environ, {"OSTRANA_CLI": CLI}):
            self.assertEqual(find_cli(), os.path.abspath(CLI))
            self.assertEqual(find_cli("/bin/true"), "/bin/true")  # --cli first
            with self.assertRaisesRegex(ProgramFailed, "--cli"):
                find_cli("/no/such/ostrana")
        with mock.patch.dict(os.environ, {"OSTRANA_CLI": "/no/such/ostrana"}):
            with self.assertRaisesRegex(ProgramFailed, "OSTRANA_CLI"):
                find_cli()
        with mock.patch.dict(os.environ, {"OSTRANA_CLI": "", "PATH": os.path.dirname(CLI)}):
            self.assertEqual(find_cli(), os.path.abspath(CLI))
        with mock.patch.dict(os.environ, {"OSTRANA_CLI": "", "PATH": "/nowhere"}):
            with self.assertRaisesRegex(ProgramFailed, "not found"):
                find_cli(library="/nowhere/libostrana.so.1")

    def test_run_json_takes_the_json_objects_and_no_shell(self):
        lines = run_json([sys.executable, "-c",
                          "import json, sys; print('{\"event\":\"a\"}'); print('not json'); print('[1]');"
                          "print(json.dumps({'event': 'b', 'arg': sys.argv[1]}))", "$(echo x); `id`"])
        self.assertEqual(lines, [{"event": "a"}, {"event": "b", "arg": "$(echo x); `id`"}])
        with self.assertRaisesRegex(ProgramFailed, "did not end"):
            run_json([sys.executable, "-c", "import time; time.sleep(10)"], timeout=0.5)
        with self.assertRaisesRegex(ProgramFailed, "could not be started"):
            run_json(["/no/such/ostrana", "ports", "--json"])


if __name__ == "__main__":
    unittest.main()
