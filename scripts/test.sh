#!/usr/bin/env bash
# Every test of Ostrana: the Linux library, tools and end-to-end scenarios, the 32-bit and 64-bit
# Windows DLLs and the 32-bit stdcall DLL under Wine (each in its own prefix, side by side) with the
# release archive, and the sanitizer builds. Installs what the machine lacks first.
# Fails (non-zero exit) on a missing tool or any failing test.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
# Most tests spend their time in the line's fixed waits, not on a core: run at least four at once.
test_jobs=$jobs
[ "$test_jobs" -lt 4 ] && test_jobs=4

step() { printf '\n=== %s (at %ds) ===\n' "$*" "$SECONDS"; }

step "dependencies"
bash scripts/install-deps.sh --all

step "32-bit Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

step "32-bit Windows build, stdcall exports"
cmake --preset windows-stdcall >/dev/null
cmake --build --preset windows-stdcall -j "$jobs"

step "64-bit Windows build"
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 -j "$jobs"

step "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"

step "Linux tests, with the three Windows DLLs under Wine"
ctest --preset linux -j "$test_jobs" --timeout 900

# The whole suite again under the sanitizers, end-to-end scenarios included. Left out: the Wine
# tests (the DLL is not instrumented) and the two tests whose host program is not built here
# (the Python interpreter, the installed consumer) and so cannot load a sanitized library.
for preset in ${OSTRANA_SANITIZERS-asan tsan}; do
  step "$preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  excluded="windows|unsanitized_host"
  if [ "$preset" = tsan ]; then
    # The huge-image probes read 200 MB on one worker: ThreadSanitizer makes that minutes on a small
    # machine, and their figure would be its shadow's. They run in the plain and asan builds.
    echo "tsan: the memory_probe tests (reliability.huge_image_memory.*) run in the linux and asan builds only"
    excluded="$excluded|memory_probe"
  fi
  ctest --preset "$preset" -j "$test_jobs" --timeout 900 -LE "$excluded"
done

step "fuzz build and short runs (clang, libFuzzer)"
command -v clang++ >/dev/null || { echo "clang++ is missing" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DOSTRANA_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/fuzz -j "$jobs" --target image_reader_fuzz update_phases_fuzz
ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure

step "all tests passed"
