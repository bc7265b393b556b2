#!/usr/bin/env bash
# Runs each benchmark briefly so that none rots; numbers from this run mean nothing. It installs
# nothing: scripts/test.sh, which builds the benchmarks, has run the setup.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/main/bench/*_bench; do
  echo "bench: $(basename "$b")"
  "$b" --benchmark_min_time=0.01 >/dev/null
done
