"""Wine's words when it could not start a Windows program at all.

On a loaded machine Wine now and then fails to create the process of a program and prints, on the
program's stdout, "Application could not be started, or no application associated with the
specified file." and "ShellExecuteEx failed: ...". Nothing of the program ran, so nothing was
tested: the test runners make such a run once more (once), and say so.
"""

REFUSED = "Application could not be started"
FOLLOWS = "ShellExecuteEx failed"


def refused_alone(output):
    """Whether the output is Wine's refusal and nothing else: the one program of the run never ran.

    A run that printed more started something, and its failure is a failure."""
    if isinstance(output, bytes):
        output = output.decode(errors="replace")
    lines = [l.strip() for l in (output or "").splitlines() if l.strip()]
    return bool(lines) and all(l.startswith(REFUSED) or l.startswith(FOLLOWS) for l in lines)
