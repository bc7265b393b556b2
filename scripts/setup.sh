#!/usr/bin/env bash
# Installs missing build and test dependencies from the distribution's packages (Debian 12).
# Usage: scripts/setup.sh [build|checks|test]
#   build   what the libraries, the demo feed server and the examples need (scripts/run_example.sh,
#           scripts/install_check.sh)
#   checks  what the source checks run: python3 (scripts/check_os_calls.sh), clang-format and git
#           (scripts/format.sh)
#   test    build and checks, plus every tool and peer the test suite, the benchmarks, the fuzz
#           targets and the sanitizer runs use (the default)
# Everything else the scripts and tests call comes with every Debian system (essential and
# required packages: coreutils, grep, sed, mawk, findutils, libc-bin, passwd, login).
set -euo pipefail
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcrypto++-dev
)
CHECK_PKGS=(
  python3 clang-format git
)
TEST_PKGS=(
  # compiler cache for the repeated builds of the test command, the sanitizer runs and CI
  ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  # HTTP, proxy and SOCKS peers of the network tests, and the certificate tool
  openssl nginx-light libnginx-mod-http-echo tinyproxy dante-server microsocks
  # the system's trust store: the HTTPS tests check that the default store refuses the test CA;
  # with no store at all curl fails with another code (the example trusts the demo's CA file)
  ca-certificates
  # /etc/services: ports given as service names ("http", "ssh/tcp")
  netbase
  # locale sources: a number test compiles a locale with a decimal comma (localedef)
  locales
)
case "${1:-test}" in
  build) PKGS=("${BUILD_PKGS[@]}") ;;
  checks) PKGS=("${CHECK_PKGS[@]}") ;;
  test) PKGS=("${BUILD_PKGS[@]}" "${CHECK_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|checks|test]" >&2; exit 2 ;;
esac
# One query for all of them; a package dpkg has never heard of is not listed at all.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); printf "%s ", $1 }' ||
  true)"
missing=()
for p in "${PKGS[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
