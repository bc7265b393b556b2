#!/usr/bin/env bash
# ThreadSanitizer over the threaded tests (debug variant, built by clang, which also checks the
# lock annotations of the library and the tests with -Werror=thread-safety). Any other compiler
# warning fails the build too, as in scripts/test.sh.
# Usage: scripts/tsan.sh [extra ctest args]
#
# To cover another threaded area, add its test file to TSAN_FILES and its suites to TSAN_TESTS, or
# add a test folder or file to TSAN_WHOLE to run every suite it defines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build_env.sh

# Test files built (paths under tests/, regex fragments).
TSAN_FILES=(
  platform/threading_test
  platform/lock_test
  platform/logger_
  platform/timer_manager_test
  platform/stats_manager_test
  model/fidcache_test
  net/socket_tcp_test
  http/http_client_test
)
# Test folders and files (under tests/) run whole: the connection thread against dispatch, the
# logins' HTTPS calls, the consumer end to end, the Level 2 feature on a live consumer.
TSAN_WHOLE=(
  conn/
  auth/
  consumer/
  level2/level2_feature_test
  fakeserver/demo_restart_test                      # a program across a demo server restart
  bus/                                              # control bus: reader, worker, log control
)
# Test suites run.
TSAN_TESTS=(
  Threads CondWait Clock Sleep                      # threads, conditions, clocks
  LockTest ScopedLockTest LockRegion GlobalLocks MutexInit ForkRegistry
  'Logger[A-Za-z]*'                                 # every logger suite
  'Timer[A-Za-z]*'                                  # timers
  'Stats[A-Za-z]*'                                  # statistics
  FidCache                                          # record cache
  'PipeOpen[A-Za-z]*'                               # wake-up pair
  'HttpClient[A-Za-z]*'                             # HTTP client
)
# Left to the other builds: death tests (TSan cannot follow a fork once threads exist) and tests
# that misuse a mutex or a thread handle on purpose, which TSan reports or cannot survive.
TSAN_EXCLUDE=(
  DeathTest
  MutexInit.PlainIsErrorCheckingInDebugBuild        # unlocks from the wrong thread
  Threads.JoinFailureIsReturned                     # joins a finished thread twice
  Threads.DetachFailureIsReturned
  HttpClientCallbacks.ExceptionsAreCaughtAndFailTheTransfer   # needs new to throw bad_alloc
  BusMailBox.MailBoxWithoutHandler                  # death test
  ForkLocks ForkLocksDeathTest ForkBus ForkUnderLoad  # fork while threads run (platform/fork_test)
)

join() { local IFS='|'; echo "$*"; }
for w in "${TSAN_WHOLE[@]}"; do
  TSAN_FILES+=("$w")
  while read -r suite; do TSAN_TESTS+=("$suite"); done < <(
    grep -ho 'TEST\(_F\|_P\)\?( *[A-Za-z0-9_]*' -r "tests/$w"* --include='*_test.cpp' |
      sed 's/.*( *//' | sort -u)
done
files_re="($(join "${TSAN_FILES[@]}"))"
# Parameterised suites are named <variant>.<Prefix>/<Suite>.<Case>/<param>.
tests_re="^debug\\.([A-Za-z0-9_]+/)?($(join "${TSAN_TESTS[@]}"))\\."
exclude_re="($(join "${TSAN_EXCLUDE[@]}"))"

CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DVORN_REQUIRE_TESTS=ON -DVORN_TSAN=ON -DVORN_VARIANTS=debug \
      -DVORN_TESTS_MATCH="$files_re" -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF \
      "${CACHE_ARGS[@]}" >/dev/null
build_without_warnings build/tsan -j "$JOBS"
cd build/tsan
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4" \
  ctest -j "$CTEST_JOBS" --output-on-failure --timeout 300 -R "$tests_re" -E "$exclude_re" "$@"
