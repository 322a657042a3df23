"""The command-line host the station drives: where it is, and running it for its JSON lines.

Every child gets an argument list (never a shell) and the station's environment unchanged.
"""

import json
import os
import subprocess
from typing import List, Optional, Sequence

from .. import images as _images
from ..loading import library_names


class ProgramFailed(RuntimeError):
    """The host could not be found or run; the message says what to do."""


def find_cli(explicit: Optional[str] = None, library: Optional[str] = None) -> str:
    """The `ostrana` program: `explicit` (--cli), else $OSTRANA_CLI, else beside the library the
    binding loads (or in ../bin of it), else on PATH."""
    if explicit:
        if not os.path.isfile(explicit):
            raise ProgramFailed("--cli %s: no such program; give the path of the ostrana program" % explicit)
        return os.path.abspath(explicit)
    from_environment = os.environ.get("OSTRANA_CLI")
    if from_environment and not os.path.isfile(from_environment):
        raise ProgramFailed("OSTRANA_CLI=%s: no such program; set it to the path of the ostrana program "
                            "or unset it" % from_environment)
    if library is None:
        library = next((n for n in library_names() if os.path.isabs(n) and os.path.isfile(n)), None)
    found = _images.find_cli(library)
    if found is None:
        raise ProgramFailed("the ostrana program was not found beside the library or on PATH: "
                            "give --cli PATH or set OSTRANA_CLI")
    return os.path.abspath(found)


def run_json(args: Sequence[str], timeout: float = 120) -> List[dict]:
    """Runs args (the program first) to its end and returns the JSON objects it printed, one per
    line; lines that are not a JSON object are left out. Raises ProgramFailed when it cannot be
    started or does not end within `timeout` seconds."""
    try:
        done = subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise ProgramFailed("%s %s did not end within %g s" % (args[0], args[1] if len(args) > 1 else "",
                                                                 timeout)) from None
    except OSError as e:
        raise ProgramFailed("%s could not be started (%s): give --cli PATH or set OSTRANA_CLI"
                            % (args[0], e.strerror or e)) from None
    found = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            found.append(value)
    return found
