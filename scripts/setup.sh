#!/usr/bin/env bash
# Installs missing build and test dependencies from the distribution's packages.
# Usage: scripts/setup.sh [build|test]
#   build  what the libraries, the demo feed server and the examples need (scripts/run_example.sh)
#   test   build, plus the test suite's, benchmarks' and fuzz targets' tools and peers (the default)
set -euo pipefail
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcrypto++-dev
)
TEST_PKGS=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format lld
  openssl nginx-light libnginx-mod-http-echo tinyproxy dante-server microsocks
)
case "${1:-test}" in
  build) PKGS=("${BUILD_PKGS[@]}") ;;
  test) PKGS=("${BUILD_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
