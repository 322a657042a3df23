"""Whether the images can be sent, and why not, in the words of `ostrana check`.

The binding reads no image itself: the command-line host's check reads them by the library's
own rules. Without the host only the file's own problems (missing, a directory, no permission)
are told, and the watchdog takes the largest layout the file's size allows.
"""

import json
import os
import shutil
import subprocess
from typing import List, Optional, Tuple

from .loading import is_windows
from .watchdog import StepPlan, block_layout


class ImageCheck:
    """One image as the check found it: .role, .path, .ok, .data_bytes, .word_counts, .reason."""

    def __init__(self, role: str, path: str, ok: bool, data_bytes: Optional[int] = None,
                 word_counts: Optional[List[int]] = None, reason: Optional[str] = None):
        self.role = role
        self.path = path
        self.ok = ok
        self.data_bytes = data_bytes
        self.word_counts = word_counts
        self.reason = reason


def file_problem(path: str) -> Optional[str]:
    """Why the file cannot be read as an image, or None when it can be opened."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "no such file"
    except PermissionError:
        return "permission denied"
    except OSError as e:
        return os.strerror(e.errno) if e.errno else str(e)
    import stat
    if stat.S_ISDIR(st.st_mode):
        return "a directory, not an image file"
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        return os.strerror(e.errno) if e.errno else str(e)
    return None


def find_cli(library: Optional[str] = None) -> Optional[str]:
    """The command-line host: $OSTRANA_CLI, beside the library (or in ../bin), else on PATH."""
    name = "ostrana.exe" if is_windows() else "ostrana"
    explicit = os.environ.get("OSTRANA_CLI")
    if explicit:
        return explicit if os.path.isfile(explicit) else None
    if library and os.path.isabs(library):
        folder = os.path.dirname(library)
        for candidate in (os.path.join(folder, name), os.path.join(folder, "..", "bin", name),
                          os.path.join(folder, "..", "..", "bin", name)):
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
    return shutil.which(name)


def check_images(loader: str, firmware: str, cli: Optional[str]) -> Tuple[ImageCheck, ImageCheck]:
    """Both images checked: by the host's `check --json` when there is a host, else as files."""
    checks = []
    for role, path in (("loader", loader), ("firmware", firmware)):
        problem = file_problem(path)
        checks.append(ImageCheck(role, path, problem is None, reason=problem))
    if cli is None or not all(c.ok for c in checks):
        return checks[0], checks[1]
    try:
        out = subprocess.run([cli, "check", "--json", "--", loader, firmware], capture_output=True, timeout=600)
        lines = [json.loads(line) for line in out.stdout.decode("utf-8", "replace").splitlines() if line.strip()]
    except (OSError, subprocess.SubprocessError, ValueError):
        return checks[0], checks[1]  # the library's own refusal still tells
    found = {line.get("role"): line for line in lines if line.get("event") == "image"}
    for check in checks:
        line = found.get(check.role)
        if line is None:
            continue
        check.ok = bool(line.get("ok"))
        check.data_bytes = line.get("bytes")
        listed = [b["words"] for b in line.get("blocks", [])]
        # a long block list comes summarised (its first and last blocks): then the layout is unknown
        check.word_counts = listed if line.get("block_count", len(listed)) == len(listed) else None
        check.reason = line.get("reason")
    return checks[0], checks[1]


def plan_for(loader: ImageCheck, firmware: ImageCheck) -> StepPlan:
    """The watchdog's plan: the firmware's layout when the check gave it, else the largest the
    files' sizes allow (each data byte takes two characters at least)."""
    def size_bound(check: ImageCheck) -> int:
        if check.data_bytes is not None:
            return check.data_bytes
        try:
            return os.path.getsize(check.path) // 2 + 1
        except OSError:
            return StepPlan().firmware_bytes
    loader_bytes, firmware_bytes = size_bound(loader), size_bound(firmware)
    if firmware.data_bytes is not None and firmware.word_counts is not None:
        return StepPlan(loader_bytes, firmware_bytes, block_layout(firmware.word_counts))
    return StepPlan(loader_bytes, firmware_bytes)
