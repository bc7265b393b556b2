#!/usr/bin/env bash
# Runs every fuzz target for a short, bounded time (scripts/test.sh builds them), JOBS targets at a
# time. A target that fails has the tail of its log printed, and the script fails. It installs
# nothing: scripts/test.sh, which builds the targets, has run the setup.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${FUZZ_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}

run_one() {
  local t=$1 secs=$2
  local name corpus seeds=()
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus" "build/fuzz/artifacts/$name"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${secs}s"
  if ! "$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       -artifact_prefix="build/fuzz/artifacts/$name/" "$corpus" "${seeds[@]}" \
       >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"
    tail -n 60 "build/fuzz/$name.log"
    return 1
  fi
}
export -f run_one

shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1" "$2"' _ {} "$SECS"
