#!/usr/bin/env bash
# scripts/setup.sh run by a user other than root where there is no sudo, with packages to
# install: it says to run it as root and fails before it does anything (no apt-get, no sudo).
# The user is unprivileged for real: as root, the script runs under an id that no account or
# group holds. dpkg-query is a stand-in that knows no package, so every package is missing
# whatever the machine has; PATH holds nothing but the stand-ins and the tools the script needs
# before its first install step.
# Usage: setup_without_sudo.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
bin=$work/bin
mkdir "$bin"
for tool in bash id awk; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
# Every other step of the script goes through apt-get or sudo: a call leaves a mark.
printf '#!/bin/sh\necho "$0 $*" >>%s/called\nexit 1\n' "$work" >"$bin/apt-get"
chmod 0755 "$bin/dpkg-query" "$bin/apt-get"
mkdir "$work/scripts"
cp "$src/scripts/setup.sh" "$work/scripts/setup.sh"
chmod -R a+rX "$work"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  id=54321
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  # Of root's powers it keeps only the one to read and search any directory: the build folder may
  # lie under one that lets only root through, such as /root.
  as_user=(setpriv --reuid="$id" --regid="$id" --clear-groups --inh-caps=+dac_read_search
           --ambient-caps=+dac_read_search)
fi
rc=0
(cd "$work" && ${as_user[@]+"${as_user[@]}"} env -i PATH="$bin" bash scripts/setup.sh test) \
  >"$work/out" 2>&1 || rc=$?

bad=""
[ "$rc" -eq 1 ] || bad+=" exit status $rc, not 1;"
grep -qxF "setup: run scripts/setup.sh as root (or install sudo and give this user the right to use it)" \
  "$work/out" || bad+=" it did not say to run it as root;"
grep -qF "there is no sudo" "$work/out" || bad+=" it did not say that sudo is missing;"
grep -qF " ccache " "$work/out" || bad+=" it did not name the missing packages;"
if grep -qF "not found" "$work/out"; then bad+=" a command was not found;"; fi
if [ -e "$work/called" ]; then bad+=" it went on: $(cat "$work/called");"; fi
if [ -n "$bad" ]; then
  echo "setup.sh as a user without sudo:$bad" >&2
  sed 's/^/  | /' "$work/out" >&2
  exit 1
fi
cat "$work/out"
