#!/usr/bin/env bash
# Builds the release library, the demo feed server and the example subscriber (nothing else), and
# runs the subscriber against the demo feed server, which this script starts on 127.0.0.1 (it
# drops the link once, to show the reconnect). Installs only the packages the build needs.
# Arguments go to the subscriber; the library's log is kept in build/example/vorn_subscriber.log,
# or in the file given with --log FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
# The subscriber runs in a scratch directory that is removed at the end: its log goes elsewhere.
log=$PWD/build/example/vorn_subscriber.log
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--log" ] && [ $# -gt 1 ]; then
    case $2 in
      /*) log=$2 ;;
      *) log=$OLDPWD/$2 ;; # relative to the caller's directory
    esac
    shift 2
  else
    args+=("$1")
    shift
  fi
done
bash scripts/setup.sh build
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/example -G Ninja -DVORN_VARIANTS=release -DVORN_BUILD_TESTS=OFF \
      -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/example -j "$JOBS" --target vorn_subscriber vorn_demo_feed_server

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
    [ -e "$log" ] && echo "library log: $log"
}
trap cleanup EXIT

# The demo login's password is a setting shared by both programs, not built into either.
umask 077
printf '%s\n' "${VORN_DEMO_PASSWORD:-demo}" >"$work/password"
# The consumer's configuration file and the Level 2 sort rules: nothing to set for the demo, but
# a missing file is logged at every start.
mkdir -p "$work/etc"
printf '// kvrrt consumer settings (docs/CONFIGURATION.md)\n' >"$work/etc/kvrrt.cfg"
printf '<Markets>\n</Markets>\n' >"$work/Level2Markets.xml"
port=${VORN_DEMO_PORT:-$((20000 + RANDOM % 20000))}
# The server names its token service; its CA goes to $work/token-ca.pem for the subscriber.
build/example/vorn_demo_feed_server "$port" --tick-ms 250 --drop-after 3 --run-for 90 \
    --password-file "$work/password" --client-dir "$work" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 50); do
    grep -q "listening on" "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$work/server.out"
# A server that did not start has said why (a port in use, say); the subscriber would only fail.
if ! grep -q "listening on" "$work/server.out"; then
    echo "run_example: the demo feed server did not start (VORN_DEMO_PORT sets its port)" >&2
    exit 1
fi
cd "$work"
"$OLDPWD/build/example/examples/vorn_subscriber" "$port" --seconds 24 --password-file "$work/password" \
    --ca-file "$work/token-ca.pem" --log "$log" ${args[@]+"${args[@]}"}
