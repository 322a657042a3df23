"""The library's export list (src/api/exports.list), as the tests read it.

    names, aliases = export_list.read()   # aliases: {second name: function}
"""

import os
import re

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "api",
                            "exports.list")


def read(path=DEFAULT_PATH):
    """([every name, in the list's order], {second name: the function it names})."""
    names, aliases = [], {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"([a-z_][a-z0-9_]*)(?:\s*=\s*([a-z_][a-z0-9_]*))?", line)
            if not m:
                raise ValueError(f"{path}:{number}: not a name or 'name = function': {line}")
            names.append(m.group(1))
            if m.group(2):
                aliases[m.group(1)] = m.group(2)
    return names, aliases
