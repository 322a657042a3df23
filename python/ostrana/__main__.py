"""python3 -m ostrana --version: the binding's version."""

import sys

from . import __version__

if __name__ == "__main__":
    if sys.argv[1:] in (["--version"], ["-V"]):
        print("ostrana (Python) %s" % __version__)
        sys.exit(0)
    print("usage: python3 -m ostrana --version", file=sys.stderr)
    sys.exit(2)
