#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer over the debug variant's tests. A compiler warning
# fails the build, as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build_env.sh
cmake -S . -B build/asan -G Ninja -DVORN_REQUIRE_TESTS=ON -DVORN_SANITIZE=ON -DVORN_VARIANTS=debug \
      -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF "${CACHE_ARGS[@]}" >/dev/null
build_without_warnings build/asan -j "$JOBS"
cd build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j "$CTEST_JOBS" --output-on-failure --timeout 300 "$@"
