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
import sys, ostrana
assert ostrana.__file__.startswith(sys.argv[1]), "imported %s, not the installed package" % ostrana.__file__
PY
"$work/venv/bin/python" -m unittest -v test_binding
