#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh, first: the checks need python3, clang-format and
# git), checks the OS-call rule, the configuration page against the keys the code reads and the
# formatting (scripts/format.sh --check), builds everything (both libraries, tests, benchmarks,
# examples, fuzz targets) without a compiler warning and runs the whole test suite against both
# libraries, then checks an installed copy. Usage: scripts/test.sh [extra ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_os_calls.sh
bash scripts/check_config_doc.sh
bash scripts/format.sh --check
source scripts/build_env.sh
cmake -S . -B build/main -G Ninja -DVORN_REQUIRE_TESTS=ON "${CACHE_ARGS[@]}" >/dev/null
# A compiler warning fails the run (scripts/build_env.sh).
build_without_warnings build/main -j "$JOBS"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVORN_FUZZ=ON "${CACHE_ARGS[@]}" >/dev/null
build_without_warnings build/fuzz -j "$JOBS"
(cd build/main && ctest -j "$CTEST_JOBS" --output-on-failure --timeout 300 --no-tests=error "$@")
# The installed copy: headers, both libraries, pkg-config files and the CMake package.
bash scripts/install_check.sh build/main
