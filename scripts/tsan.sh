#!/usr/bin/env bash
# ThreadSanitizer over the debug variant's threaded suites: the consumer (dispatch against the
# connection thread, destruction from another thread, the reconnect storm) and the connection.
# Usage: scripts/tsan.sh [extra ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/tsan -G Ninja -DVORN_VARIANTS=debug -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF \
      -DVORN_TESTS_MATCH='tests/(consumer|conn)/' \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1" -DCMAKE_C_FLAGS="-fsanitize=thread -g -O1" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j "$JOBS"
cd build/tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$JOBS" --output-on-failure --timeout 300 "$@"
