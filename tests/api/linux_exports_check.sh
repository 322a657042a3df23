#!/usr/bin/env bash
# The Linux library exports exactly the 21 names of the C interface, each in the version node
# OSTRANA_1 (so that a reference to the C library's versioned error(3) never binds to ours), with
# the two aliases at the addresses of the functions they stand for.
set -euo pipefail
lib=$1
expected="close_comx error flush init_dll open_comx portscan readarray readbyte readstring sendarray sendbyte sendstring set_adr set_baudrate start_test start_update stop_all stop_test stop_update update_progress update_state"
# nm shows the version node as a suffix (error@@OSTRANA_1) and the node itself as an absolute symbol.
table=$(nm -D --defined-only "$lib" | awk '!($2 == "A" && $3 ~ /^OSTRANA_1(@@OSTRANA_1)?$/)')
unversioned=$(awk '$3 !~ /@@OSTRANA_1$/ {print $3}' <<<"$table")
if [ -n "$unversioned" ]; then
  echo "not in the version node OSTRANA_1: $unversioned"
  exit 1
fi
table=$(sed 's/@@OSTRANA_1$//' <<<"$table")
names=$(awk '{print $3}' <<<"$table" | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$names" != "$expected" ]; then
  echo "exported: $names"
  echo "expected: $expected"
  exit 1
fi
address() { awk -v n="$1" '$3 == n {print $1}' <<<"$table"; }
[ "$(address stop_test)" = "$(address stop_update)" ] || { echo "stop_test is not stop_update"; exit 1; }
[ "$(address readstring)" = "$(address readarray)" ] || { echo "readstring is not readarray"; exit 1; }
[ "$(awk '{print $1}' <<<"$table" | sort -u | wc -l)" = 19 ] || { echo "not 19 functions"; exit 1; }
echo "21 names at 19 functions"
