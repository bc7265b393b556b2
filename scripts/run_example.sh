#!/usr/bin/env bash
# Builds both libraries and runs the example application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/example -G Ninja -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build build/example -j "$JOBS"
exec build/example/examples/vorn_example "$@"
