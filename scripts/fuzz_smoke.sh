#!/usr/bin/env bash
# Runs every fuzz target for a short, bounded time (scripts/test.sh builds them).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${FUZZ_SECONDS:-20}
shopt -s nullglob
found=0
for t in build/fuzz/fuzz/*_fuzz; do
  found=1
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${SECS}s"
  "$t" -max_total_time="$SECS" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" "${seeds[@]}" \
     >"build/fuzz/$name.log" 2>&1 || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
done
[ $found -eq 1 ] || echo "fuzz: no targets"
