#!/usr/bin/env bash
# The benchmark: builds the linux preset and runs build/linux/bench/ostrana-bench, which prints
# one table (figure, baseline, ratio, goal, pass/fail) and writes it with the machine to
# bench/latest.md. Takes about 19 minutes, most of it the 224 KiB image at 19200 and 9600 baud
# through the library and the reference client; the sample update against five loader shapes in
# both reply waits beside the two clients (`replies`, 4 min) and the 224 KiB image in reply wait
# end beside the ideal client (`replies-big`, 4 min) are medians of 3 to 5 runs run side by side;
# `--quick` leaves out the slow 224 KiB rows. Extra arguments go to the bench, e.g.
# `scripts/bench.sh --only compare --quick` or `--only latency` (the table file is then left alone).
# Exit status: 0 when every goal is met, 3 when one is missed, other non-zero on an error.
set -euo pipefail
cd "$(dirname "$0")/.."

revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src include 2>/dev/null || revision="$revision with uncommitted changes in src/include"
export OSTRANA_BENCH_REVISION="commit $revision"

cmake --preset linux >/dev/null
cmake --build --preset linux -j 4

if [ "$#" -gt 0 ]; then
  exec build/linux/bench/ostrana-bench "$@"
fi
exec build/linux/bench/ostrana-bench --out bench/latest.md
