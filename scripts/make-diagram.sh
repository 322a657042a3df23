#!/usr/bin/env bash
# Renders docs/phases.dot to docs/phases.svg (installs graphviz when it is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v dot >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends graphviz
fi
dot -Tsvg docs/phases.dot -o docs/phases.svg
