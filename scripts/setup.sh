#!/usr/bin/env bash
# Installs every build and test dependency from the distribution's packages when missing.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcrypto++-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format lld
  openssl nginx-light libnginx-mod-http-echo tinyproxy dante-server microsocks
)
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
