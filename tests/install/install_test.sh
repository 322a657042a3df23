#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a host program against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
prefix=$(mktemp -d /tmp/ostrana-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -f "$prefix/include/ostrana.h"
test -f "$prefix/lib/pkgconfig/ostrana.pc"
for tool in ostrana ostrana-sim ostrana_image.py; do test -x "$prefix/bin/$tool"; done
# the installed program finds the installed library on its own
(unset OSTRANA_LIBRARY; LD_LIBRARY_PATH= "$prefix/bin/ostrana" scan --max 1 --json | grep -q '"event":"result"')
# the installed demo finds the installed simulator and image tool (its verify) on its own
(unset OSTRANA_LIBRARY OSTRANA_SIM; cd /; "$prefix/bin/ostrana" demo --lines | tail -n 1 | grep -q '^flash verified: 5 blocks')
for page in ostrana-sim.1 ostrana_image.py.1; do grep -q '^\.TH OSTRANA' "$prefix/share/man/man1/$page"; done
# The Python package, importable from the prefix's dist-packages, beside nothing in share/.
test -f "$prefix/lib/python3/dist-packages/ostrana/__init__.py"
test ! -e "$prefix/share/ostrana/python"
PYTHONPATH="$prefix/lib/python3/dist-packages" python3 -c 'import ostrana, sys; assert ostrana.__file__.startswith(sys.argv[1]), ostrana.__file__' "$prefix"
# the installed package loads the library of its prefix, as the installed program does
found=$(unset OSTRANA_LIBRARY; cd /; LD_LIBRARY_PATH= PYTHONPATH="$prefix/lib/python3/dist-packages" python3 -c 'import ostrana; print(ostrana.Library().path)')
test "$found" = "$prefix/lib/libostrana.so.1" || { echo "the installed package loaded $found" >&2; exit 1; }
test -f "$prefix/lib/python3/dist-packages/ostrana/py.typed"
# the man page and the bash completion of ostrana, made from its help texts
grep -q '^\.TH OSTRANA 1' "$prefix/share/man/man1/ostrana.1"
grep -q 'answer-timeout' "$prefix/share/man/man1/ostrana.1"
completed=$(bash -c 'source "$1"; COMP_WORDS=(ostrana flash --ans); COMP_CWORD=2; _ostrana; echo "${COMPREPLY[*]}"' _ \
  "$prefix/share/bash-completion/completions/ostrana")
test "$completed" = "--answer-timeout"
cmake -S "$source_dir/tests/install/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs ostrana)
cc -o "$prefix/consumer-pc" "$source_dir/tests/install/consumer/main.c" $flags
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer-pc"
