#!/usr/bin/env bash
# Every test of Ostrana: the Linux library, tools and end-to-end scenarios, the 32-bit Windows
# DLL under Wine, and the sanitizer builds. Installs what the machine lacks first.
# Fails (non-zero exit) on a missing tool or any failing test.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

step() { printf '\n=== %s (at %ds) ===\n' "$*" "$SECONDS"; }

step "dependencies"
bash scripts/install-deps.sh --all

step "32-bit Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

step "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"

step "Linux tests, with the Windows DLL under Wine"
ctest --preset linux -j "$jobs" --timeout 900

for preset in ${OSTRANA_SANITIZERS-asan tsan}; do
  step "$preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --timeout 900 -LE windows
done

step "all tests passed"
