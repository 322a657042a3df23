"""Wine's words when it could not start a Windows program at all.

On a loaded machine Wine now and then fails to create the process of a program and prints, on the
program's stdout, "Application could not be started, or no application associated with the
specified file." and "ShellExecuteEx failed: ...". Nothing of the program ran, so nothing was
tested: the test runners make such a run once more (once), and say so.
"""

REFUSED = "Application could not be started"


def refused(output):
    """Whether a run's output (text or bytes) holds Wine's refusal to start the program."""
    if isinstance(output, bytes):
        output = output.decode(errors="replace")
    return REFUSED in (output or "")
