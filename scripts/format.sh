#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the repository's .clang-format.
# Usage: scripts/format.sh [--check] [files...]
#   no files: every source and header under src, include, tests, bench, fuzz and examples.
#   --check:  change nothing; list the files that are not formatted and fail if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh checks
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'include/*.h' 'tests/*.cpp' 'tests/*.h' \
                          'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'examples/*.cpp' 'examples/*.h')
fi
[ ${#files[@]} -gt 0 ] || exit 0
if [ $check -eq 1 ]; then
  # Batches of files, JOBS clang-format processes at a time; a file it would change is named in
  # its "code should be clang-formatted" errors. Any other failure (no clang-format, a missing
  # file) fails the check with clang-format's own words.
  status=0
  out=$(printf '%s\0' "${files[@]}" |
        xargs -0 -n 24 -P "${JOBS:-$(nproc)}" clang-format --dry-run --Werror 2>&1) || status=$?
  bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" |
        sort -u)
  if [ -n "$bad" ]; then
    sed 's/^/not formatted: /' <<<"$bad"
    exit 1
  fi
  if [ $status -ne 0 ]; then
    printf '%s\n' "$out" | tail -n 20
    echo "format: clang-format failed (exit $status)"
    exit 1
  fi
  exit 0
fi
clang-format -i "${files[@]}"
