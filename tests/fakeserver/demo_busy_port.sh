#!/usr/bin/env bash
# The demo feed server started on a port that another program holds (here an earlier demo
# server): it stops at once and says which port, why, and what to do.
# Usage: demo_busy_port.sh SERVER
set -euo pipefail
source "$(dirname "$0")/../../scripts/demo_server_port.sh"
server=$1
work=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
printf 'demo\n' >"$work/password"

: >"$work/first.out"
"$server" 0 --password-file "$work/password" --run-for 60 >>"$work/first.out" 2>&1 &
first=$!
port=$(server_port "$work/first.out")
[ -n "$port" ] || { echo "the first demo server did not start:" >&2; cat "$work/first.out" >&2; exit 1; }

rc=0
timeout 30 "$server" "$port" --password-file "$work/password" --run-for 60 \
  >"$work/second.out" 2>"$work/second.err" || rc=$?
want="vorn_demo_feed_server: cannot listen on 127.0.0.1:$port: Address already in use (give another PORT, or 0 for a free one)"
bad=""
[ "$rc" -eq 1 ] || bad+=" exit status $rc, not 1;"
grep -qxF "$want" "$work/second.err" || bad+=" not the line \"$want\";"
if [ -s "$work/second.out" ]; then bad+=" it wrote to standard output;"; fi
if [ -n "$bad" ]; then
  echo "demo server on a busy port:$bad" >&2
  sed 's/^/  | /' "$work/second.out" "$work/second.err" >&2
  exit 1
fi
echo "demo server on busy port $port: $(cat "$work/second.err")"
