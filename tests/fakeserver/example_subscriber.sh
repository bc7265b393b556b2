#!/usr/bin/env bash
# The example subscriber (examples/vorn_subscriber.cpp) against the demo feed server, set up as
# scripts/run_example.sh sets them up, for one case of the table below.
# Usage: example_subscriber.sh SUBSCRIBER SERVER CASE
#   live:    the subscriber logs in by token, every record is live at the end (exit 0) and the
#            library's log holds no WARN or ERROR line;
#   refused: the subscriber refuses its own connection string, says so and exits 1 before any
#            login.
# Either way no piece of the password reaches the library's log.
set -euo pipefail
source "$(dirname "$0")/../../scripts/demo_server_port.sh"
subscriber=$1
server=$2
case $3 in
  PlainPassword) user=demo password='s3cretPass' expect=live ;;
  BarAndAtInPassword) user=demo password='Kq7|Zx3@Wm9v' expect=live ;;
  EveryMarkInPassword) user=demo password='p@ss:w|rd%41 +/?#&x=1' expect=live ;;
  MarksInUserName) user='ops:desk|1@b' password='Kq7|Zx3@Wm9v' expect=live ;;
  # The user name "file" makes the string a file reference, which names no readable file.
  FileUserRefused) user=file password='Kq7|Zx3@Wm9v' expect=refused ;;
  *) echo "example_subscriber.sh: unknown case $3" >&2; exit 2 ;;
esac

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
printf '%s\n' "$password" >"$work/password"
# The consumer's settings and the Level 2 sort rules, so that a healthy run logs no WARN or ERROR.
mkdir -p "$work/etc"
printf '// consumer settings\n' >"$work/etc/kvrrt.cfg"
printf '<Markets>\n</Markets>\n' >"$work/Level2Markets.xml"

# Made before the server starts: the background job may open it after the first look below.
: >"$work/server.out"
"$server" 0 --user "$user" --password-file "$work/password" --client-dir "$work/demo" \
  --tick-ms 100 --run-for 60 >>"$work/server.out" 2>&1 &
server_pid=$!
port=$(server_port "$work/server.out")
[ -n "$port" ] || { echo "the demo server did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

rc=0
(cd "$work" && exec "$subscriber" "$port" --seconds 4 --user "$user" \
  --password-file "$work/password" --ca-file "$work/demo/token-ca.pem" --log "$work/sub.log") \
  >"$work/out" 2>"$work/err" || rc=$?
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""

bad=""
if [ "$expect" = live ]; then
  [ "$rc" -eq 0 ] || bad+=" exit status $rc;"
  grep -qF "records all live at the end" "$work/out" || bad+=" records not all live;"
  grep -qF " 1 token login(s)" "$work/server.out" || bad+=" not one token login;"
  if grep -E '^(WARN|ERROR|PANIC)' "$work/sub.log" >&2; then bad+=" WARN or ERROR lines;"; fi
else
  [ "$rc" -eq 1 ] || bad+=" exit status $rc, not 1;"
  grep -qF "connection string refused" "$work/err" || bad+=" no \"connection string refused\";"
  grep -qF " 0 token login(s)" "$work/server.out" || bad+=" a login was tried;"
fi
# The password and each of its pieces between the marks that structure a connection string.
IFS='|@:/?#' read -r -a pieces <<<"$password"
for p in "$password" "${pieces[@]}"; do
  if [ ${#p} -ge 3 ] && grep -qF -- "$p" "$work/sub.log"; then bad+=" \"$p\" in the log;"; fi
done
if [ -n "$bad" ]; then
  echo "example subscriber, $3:$bad" >&2
  sed 's/^/  | /' "$work/out" "$work/err" "$work/server.out" "$work/sub.log" >&2
  exit 1
fi
echo "example subscriber, $3: $(tail -n1 "$work/out")"
