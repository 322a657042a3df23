#!/usr/bin/env bash
# The main job: a firmware update of the simulated controller through the library, with
# progress, ending with the simulated flash compared to the image. Installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target ostrana ostrana-sim ostrana_cli
exec build/linux/tools/cli/ostrana demo "$@"
