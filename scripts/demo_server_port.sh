#!/usr/bin/env bash
# Sourced by the scripts that start the demo feed server on port 0 (scripts/install_check.sh, the
# demo tests under tests/fakeserver).
# server_port <server output>: waits up to 10 s for the demo server's "listening on" line and
# prints its port (nothing when none came).
server_port() {
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && break
    sleep 0.1
  done
  echo "$port"
}
