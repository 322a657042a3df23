"""The image folder: which images the station offers, and the private copies it flashes.

A request names an image; only a name that the folder lists, spelled exactly so, is taken, and
it must be (or link to) a regular file directly in the folder. A link to another file of the
folder is fine (e.g. "current.hex" -> "firmware-1.4.hex", a way to mark the release in use); a
link that leads out of it is refused. The chosen files are copied into a private folder, checked
there by `ostrana check --json`, and the copies are what is flashed: a file changed or swapped
in the folder afterwards changes nothing that was checked.
"""

import hashlib
import os
import shutil
import stat
import tempfile
from typing import List, Optional

from .programs import ProgramFailed, run_json


class ImageRefused(ValueError):
    """A name that is not an image of the folder; the message says what is wrong and what to do."""


_COPY_CHUNK = 1 << 20


class ImageFolder:
    """The images of `folder`, checked by the `ostrana` program `cli`. (`library` is accepted for
    the station's call; the check reads images by the library's rules without loading it.)"""

    def __init__(self, folder: str, cli: str, library: Optional[str] = None):
        self.folder = os.path.realpath(folder)
        if not os.path.isdir(self.folder):
            raise ImageRefused("the image folder %s is not a folder: give --images the folder that holds "
                               "the loader and firmware images" % folder)
        self.cli = cli
        self.library = library
        self._copies: Optional[str] = None
        self._choices = 0

    def names(self) -> List[str]:
        """The images offered: the regular files directly in the folder (links to one of them
        too), sorted."""
        found = []
        listing = os.listdir(self.folder)
        for name in listing:
            try:
                self._resolve(name, listing)
            except ImageRefused:
                continue
            found.append(name)
        return sorted(found)

    def _resolve(self, name, listing: Optional[List[str]] = None) -> str:
        """The real path of image `name`, or ImageRefused."""
        if not isinstance(name, str) or not name:
            raise ImageRefused("no image named: choose a loader and a firmware image from the list")
        shown = repr(name)
        if "\0" in name:
            raise ImageRefused("the image name %s holds a NUL character: choose an image from the list" % shown)
        if name in (".", "..") or "/" in name or "\\" in name or os.path.isabs(name) or \
                os.path.splitdrive(name)[0]:
            raise ImageRefused("%s is a path, not the name of an image in the folder %s: choose an image "
                               "from the list (files directly in that folder)" % (shown, self.folder))
        if name not in (os.listdir(self.folder) if listing is None else listing):
            raise ImageRefused("no image %s in the folder %s: choose one from the list, or put the file "
                               "there" % (shown, self.folder))
        path = os.path.join(self.folder, name)
        real = os.path.realpath(path)
        if os.path.dirname(real) != self.folder:
            raise ImageRefused("%s links to %s, which is not in the image folder %s itself: copy the image "
                               "into the folder" % (shown, real, self.folder))
        try:
            mode = os.stat(real).st_mode
        except OSError as e:
            raise ImageRefused("%s cannot be read (%s)" % (shown, e.strerror or e)) from None
        if stat.S_ISDIR(mode):
            raise ImageRefused("%s is a folder, not an image file: choose an image from the list" % shown)
        if not stat.S_ISREG(mode):
            raise ImageRefused("%s is not a regular file (a device, pipe or socket): choose an image from "
                               "the list" % shown)
        return real

    def _copy(self, name: str, into: str) -> dict:
        """Copies image `name` into the folder `into` under its own name; its size and SHA-256."""
        real = self._resolve(name)
        flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0) | \
            getattr(os, "O_NONBLOCK", 0)
        try:
            fd = os.open(real, flags)  # the resolved file itself: a link put there since is refused
        except OSError as e:
            raise ImageRefused("%r cannot be read (%s)" % (name, e.strerror or e)) from None
        digest, size = hashlib.sha256(), 0
        with os.fdopen(fd, "rb") as source:
            if not stat.S_ISREG(os.fstat(source.fileno()).st_mode):
                raise ImageRefused("%r is not a regular file: choose an image from the list" % name)
            os.makedirs(into)
            copy = os.path.join(into, name)
            with open(copy, "xb") as target:
                while True:
                    chunk = source.read(_COPY_CHUNK)
                    if not chunk:
                        break
                    digest.update(chunk)
                    size += len(chunk)
                    target.write(chunk)
        return {"name": name, "path": copy, "size": size, "sha256": digest.hexdigest()}

    def choose(self, loader: str, firmware: str) -> dict:
        """Copies both images, checks the copies, and tells what they are:
        {"ok", "loader": {...}, "firmware": {...}, "message"} with each image's "name", "path" (the
        copy, what is flashed), "size" (bytes of the file), "sha256" (of the file, as sha256sum),
        "data_bytes", "entry", "block_count", "warning", "reason" and "ok". ImageRefused when a
        name is not an image of the folder."""
        for name in (loader, firmware):
            self._resolve(name)  # both names refused before anything is copied
        if self._copies is None:
            self._copies = tempfile.mkdtemp(prefix="ostrana-station-images-")
        self._choices += 1
        choice = os.path.join(self._copies, str(self._choices))  # earlier copies stay for running updates
        images = {"loader": self._copy(loader, os.path.join(choice, "loader")),
                  "firmware": self._copy(firmware, os.path.join(choice, "firmware"))}
        for image in images.values():
            image.update({"data_bytes": None, "entry": None, "block_count": None, "warning": None,
                          "reason": None, "ok": False})
        try:
            lines = run_json([self.cli, "check", "--json", "--", images["loader"]["path"],
                              images["firmware"]["path"]])
        except ProgramFailed as e:
            return {"ok": False, **images, "message": "the images could not be checked: %s" % e}
        seen = False
        for line in lines:
            image = images.get(line.get("role")) if line.get("event") == "image" else None
            if image is not None:
                seen = True
                # the check names the copy; the operator knows the image by its name
                said = {k: line.get(k).replace(image["path"], image["name"]) if line.get(k) else None
                        for k in ("warning", "reason")}
                image.update({"data_bytes": line.get("bytes"), "entry": line.get("entry"),
                              "block_count": line.get("block_count"), "ok": bool(line.get("ok")), **said})
        verdict = [line for line in lines if line.get("event") == "result"]
        ok = bool(verdict and verdict[-1].get("ok")) and all(i["ok"] for i in images.values())
        message = None
        if not ok and not seen:
            said = verdict[-1].get("message") if verdict else None
            message = "the images could not be checked: %s" % (
                said or "%s gave no verdict (is it the ostrana program?)" % self.cli)
        elif not ok:
            message = "; ".join("%s %s: %s" % (role, i["name"], i["reason"] or "refused by the check")
                                for role, i in images.items() if not i["ok"])
            message += ": choose other images, or mend these and choose them again"
        return {"ok": ok, **images, "message": message}

    def close(self) -> None:
        """Removes the private copies."""
        if self._copies is not None:
            shutil.rmtree(self._copies, ignore_errors=True)
            self._copies = None
