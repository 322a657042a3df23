#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build and test Ostrana.
#   scripts/install-deps.sh          native build and tests (compiler, CMake, GoogleTest)
#   scripts/install-deps.sh --all    also the 32-bit and 64-bit Windows cross compilers, both Wine flavours
#                                    and the fuzz/sanitizer runtime
set -euo pipefail

want_windows=0
[ "${1:-}" = "--all" ] && want_windows=1

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd g++ || need+=(g++)
have_cmd cc || need+=(gcc)
have_cmd cmake || need+=(cmake)
have_cmd clang-format || need+=(clang-format)  # the source layout check
have_cmd ninja || need+=(ninja-build)
have_cmd python3 || need+=(python3)
have_cmd pkg-config || need+=(pkg-config)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libgmock-dev || need+=(libgmock-dev)
have_pkg googletest || need+=(googletest)
have_pkg python3-intelhex || need+=(python3-intelhex)  # Intel HEX input of the image tool
have_pkg python3-aiohttp || need+=(python3-aiohttp)  # the HTTP server of `python3 -m ostrana station`
# The Python package's test installs it with pip into a venv, built by Debian's setuptools.
for pkg in python3-venv python3-setuptools python3-pip python3-wheel; do have_pkg "$pkg" || need+=("$pkg"); done
# The host declarations (declarations/): the C# one compiled by mcs and run by mono, the Pascal one
# by Free Pascal, each against the Linux library.
have_cmd mcs || need+=(mono-mcs)
have_cmd mono || need+=(mono-runtime)
have_cmd fpc || need+=(fp-compiler)
have_pkg fp-units-rtl || need+=(fp-units-rtl)
# The Debian package: dpkg-shlibdeps declares its dependencies, lintian checks it.
have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
have_cmd lintian || need+=(lintian)
# The station's record: PostgreSQL for a line of stations, through psycopg2; its test starts a real
# server of its own (initdb, pg_ctl), so the server package is needed, not a running cluster.
have_pkg python3-psycopg2 || need+=(python3-psycopg2)
have_pkg postgresql || need+=(postgresql)
# The station's browser test: Debian's Chromium, its driver and Selenium.
have_cmd chromium || need+=(chromium)
have_cmd chromedriver || need+=(chromium-driver)
have_pkg python3-selenium || need+=(python3-selenium)

if [ "$want_windows" = 1 ]; then
  have_cmd clang++ || need+=(clang)
  have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)
  have_cmd i686-w64-mingw32-g++ || need+=(g++-mingw-w64-i686)
  have_cmd x86_64-w64-mingw32-g++ || need+=(g++-mingw-w64-x86-64)
  have_cmd wine || need+=(wine)
  have_pkg wine64 || need+=(wine64)  # beside wine32: 64-bit programs in a win64 prefix
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need+=(wine32:i386)
  elif ! have_pkg wine32:i386; then
    need+=(wine32:i386)
  fi
fi

if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing ${need[*]}; run this script as root (or install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi
