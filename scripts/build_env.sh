#!/usr/bin/env bash
# Sourced by the scripts that build and run the tests (test.sh, sanitize.sh, tsan.sh), from the
# repository's root: how many build jobs and test processes, the compiler cache, and the build
# that fails on a compiler warning.
JOBS=${JOBS:-$(nproc)}
# Most tests wait on sockets, timers and other threads rather than compute, so twice as many test
# processes as build jobs keep the cores busy. CTEST_JOBS sets it.
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 2))}
# The compiler cache, when installed (scripts/setup.sh test installs it): a later build of sources
# that did not change, in this clone or another, takes its objects from the cache.
CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# build_without_warnings <build dir> [cmake --build options]: builds, keeps the output in
# <build dir>/build-output.log and fails when the compiler or linker warned. Only what this run
# compiles is seen, but the compiler cache replays the warnings of the objects it gives, so a new
# build folder shows them all.
build_without_warnings() {
  local dir=$1 out=$1/build-output.log
  shift
  cmake --build "$dir" "$@" 2>&1 | tee "$out"
  if grep -q 'warning:' "$out"; then
    echo "the build in $dir warned:" >&2
    grep 'warning:' "$out" | sort -u >&2
    return 1
  fi
}
