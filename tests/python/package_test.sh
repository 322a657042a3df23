#!/usr/bin/env bash
# Installs the Python package as a user would, with Debian's Python into a virtual environment
# that sees the system's packages (setuptools among them: no index is reached), then runs the
# binding's tests with that environment's interpreter.
#   package_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
work=$(mktemp -d /tmp/ostrana-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/python" "$work/source"  # the build leaves its files beside the sources
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$work/source"
cd "$source_dir/tests/python"
"$work/venv/bin/python" - "$work/venv" <<'PY'
import os, sys, ostrana
assert ostrana.__file__.startswith(sys.argv[1]), "imported %s, not the installed package" % ostrana.__file__
assert os.path.isfile(os.path.join(os.path.dirname(ostrana.__file__), "py.typed")), "py.typed is not installed"
for page in ("index.html", "station.css", "station.js"):
    assert os.path.isfile(os.path.join(os.path.dirname(ostrana.__file__), "station", "static", page)), \
        "the station's %s is not installed" % page
PY
# A library installed into the environment's prefix is found before the system's search.
cp "$OSTRANA_LIBRARY" "$work/venv/lib/libostrana.so.1"
found=$(env -u OSTRANA_LIBRARY LD_LIBRARY_PATH= "$work/venv/bin/python" -c 'import ostrana; print(ostrana.Library().path)')
test "$found" = "$work/venv/lib/libostrana.so.1" || { echo "Library() loaded $found, not the environment's" >&2; exit 1; }
rm "$work/venv/lib/libostrana.so.1"
"$work/venv/bin/python" -m unittest -v test_binding
