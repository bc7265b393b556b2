#!/usr/bin/env bash
# Installs a configured build into a prefix under it and builds a small application against the
# installed copy, once through pkg-config and once through find_package(kvrrt CONFIG), for every
# installed library variant; each program must run. Also compiles every installed public header
# with nothing but the installed include directory, and builds the program of README.md's "First
# program" section, as it stands there, through both routes and runs it against the installed demo
# feed server: its token login must log no WARN or ERROR, and it must ride through a lost link and
# through a restart of the server. The section's second program, which builds a connection string
# from outside values, logs in with a password holding '|' and '@'.
# Usage: scripts/install_check.sh [build dir, default build/main of this checkout]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
bash "$SRC/scripts/setup.sh" build
BUILD=$(cd "${1:-$SRC/build/main}" && pwd) # a relative path is taken from the caller's directory
WORK=$BUILD/install-check
PREFIX=$WORK/prefix
CXX=${CXX:-c++}
LINK_STRICT=(-Wl,--no-undefined -Wl,--as-needed)
# The warnings an application turns on: the example programs and README.md's build without one.
STRICT=(-Wall -Wextra -Werror -pedantic)

rm -rf "$WORK"
mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log"
LIBDIR=$(dirname "$(find "$PREFIX" -name 'kvrrtConfig.cmake' -path '*/cmake/kvrrt/*' | head -n1)")
LIBDIR=${LIBDIR%/cmake/kvrrt}
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig

mods=()
for pc in "$LIBDIR"/pkgconfig/kvrrt*.pc; do
  [ -e "$pc" ] && mods+=("$(basename "$pc" .pc)")
done
[ ${#mods[@]} -gt 0 ] || { echo "install_check: no pkg-config file installed" >&2; exit 1; }

# Every header outside private/ in one translation unit, against the installed tree only.
hdrs=$WORK/all_headers.cpp
(cd "$PREFIX/include" && find . -name '*.h' ! -path './vorn/private/*' | sort |
   sed 's|^\./\(.*\)$|#include "\1"|') >"$hdrs"
echo 'int main() { return 0; }' >>"$hdrs"

run_app() { # <label> <exe>
  local out
  if ! out=$(LD_LIBRARY_PATH= "$2" "$WORK/$1.log" 2>&1); then
    echo "install_check: $1 failed: $out" >&2
    return 1
  fi
  # The program must have loaded the installed library, not the one in the build tree.
  local deps
  deps=$(LD_LIBRARY_PATH= ldd "$2")
  if ! grep -q "=> $LIBDIR/libkvrrt_" <<<"$deps"; then
    echo "install_check: $1 did not load the installed library" >&2
    echo "$deps" >&2
    return 1
  fi
  echo "install_check: $1: $out"
}

build_pc() { # <module>: the header check and the program, through pkg-config only
  local cflags libs
  read -r -a cflags <<<"$(pkg-config --cflags "$1")"
  read -r -a libs <<<"$(pkg-config --libs "$1")"
  "$CXX" -std=c++17 -fsyntax-only "${cflags[@]}" "$hdrs"
  "$CXX" -std=c++17 "${cflags[@]}" "$SRC/tests/install/consumer_app.cpp" -o "$WORK/pc_$1" \
    "${LINK_STRICT[@]}" "${libs[@]}" -Wl,-rpath,"$LIBDIR"
}
pids=()
for mod in "${mods[@]}"; do
  build_pc "$mod" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for mod in "${mods[@]}"; do
  run_app "pkg-config.$mod" "$WORK/pc_$mod"
done

cmake -S "$SRC/tests/install" -B "$WORK/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_COMPILER="$CXX" >"$WORK/cmake-configure.log" ||
  { cat "$WORK/cmake-configure.log" >&2; exit 1; }
cmake --build "$WORK/cmake" -j 2 >"$WORK/cmake-build.log" || { cat "$WORK/cmake-build.log" >&2; exit 1; }
cmake -S "$SRC/tests/install/version_check" -B "$WORK/versions" -G Ninja \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_CXX_COMPILER="$CXX" >"$WORK/versions.log" 2>&1 ||
  { cat "$WORK/versions.log" >&2; exit 1; }
# The reference pages the README points at are installed.
for page in CONFIGURATION.md LEVEL2_MARKETS.md; do
  [ -s "$PREFIX/share/doc/kvrrt/$page" ] ||
    { echo "install_check: share/doc/kvrrt/$page not installed" >&2; exit 1; }
done
# So are the example programs, each as in the source tree, and each builds against the installed
# package alone, without a warning.
for src in "$SRC"/examples/*.cpp; do
  ex=$PREFIX/share/doc/kvrrt/examples/$(basename "$src")
  cmp -s "$src" "$ex" || { echo "install_check: $ex missing or not the source's" >&2; exit 1; }
  read -r -a cflags <<<"$(pkg-config --cflags "${mods[0]}")"
  read -r -a libs <<<"$(pkg-config --libs "${mods[0]}")"
  "$CXX" -std=c++17 "${STRICT[@]}" "${cflags[@]}" "$ex" -o "$WORK/example_$(basename "$src" .cpp)" \
    "${LINK_STRICT[@]}" "${libs[@]}" -Wl,-rpath,"$LIBDIR"
done
mapfile -t variants <"$WORK/cmake/variants.txt"
if [ ${#variants[@]} -ne ${#mods[@]} ]; then
  echo "install_check: ${#mods[@]} pkg-config files but CMake targets for: ${variants[*]}" >&2
  exit 1
fi
for v in "${variants[@]}"; do
  run_app "find_package.$v" "$WORK/cmake/consumer_app_$v"
done

# ---- README.md's first program ----
DEMO=$PREFIX/bin/vorn_demo_feed_server
FIRST=$WORK/first
mkdir -p "$FIRST"
for option in --client-dir --reconnect-after; do
  if ! "$DEMO" --help | grep -q -- "$option"; then
    echo "install_check: $DEMO is missing or its --help lacks $option" >&2
    exit 1
  fi
done

readme_block() { # <language> [<n>]: the n-th (first) fenced block of it in "First program"
  awk -v fence='```'"$1" -v want="${2:-1}" '
    /^## / { in_section = ($0 == "## First program"); next }
    in_section && $0 == fence { grab = (++seen == want); next }
    grab && $0 == "```" { grab = 0; next }
    grab { print }' "$SRC/README.md"
}
readme_block cpp >"$FIRST/first_program.cpp"
readme_block cmake >"$FIRST/CMakeLists.txt"
readme_block cpp 2 >"$FIRST/connect_with.cpp"
for f in first_program.cpp CMakeLists.txt connect_with.cpp; do
  [ -s "$FIRST/$f" ] || { echo "install_check: README.md's First program has no $f block" >&2; exit 1; }
done

firsts=()
for mod in "${mods[@]}"; do
  read -r -a cflags <<<"$(pkg-config --cflags "$mod")"
  read -r -a libs <<<"$(pkg-config --libs "$mod")"
  "$CXX" -std=c++17 "${STRICT[@]}" "${cflags[@]}" "$FIRST/first_program.cpp" -o "$FIRST/pc_$mod" \
    "${LINK_STRICT[@]}" "${libs[@]}" -Wl,-rpath,"$LIBDIR"
  firsts+=("pkg-config.$mod:$FIRST/pc_$mod")
done
read -r -a cflags <<<"$(pkg-config --cflags "${mods[0]}")"
read -r -a libs <<<"$(pkg-config --libs "${mods[0]}")"
"$CXX" -std=c++17 "${STRICT[@]}" "${cflags[@]}" "$FIRST/connect_with.cpp" -o "$FIRST/connect_with" \
  "${LINK_STRICT[@]}" "${libs[@]}" -Wl,-rpath,"$LIBDIR"
if [[ " ${mods[*]} " == *" kvrrt "* ]]; then # the README's CMakeLists.txt names the release target
  cmake -S "$FIRST" -B "$FIRST/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="${STRICT[*]}" >"$FIRST/cmake.log" 2>&1 &&
    cmake --build "$FIRST/cmake" >>"$FIRST/cmake.log" 2>&1 ||
    { cat "$FIRST/cmake.log" >&2; exit 1; }
  firsts+=("find_package:$FIRST/cmake/first_program")
fi

source "$SRC/scripts/demo_server_port.sh"

# report <what> <faults> <output files...>: the run's result line, or its faults with the outputs
# (the first file's last line is the program's own result).
report() {
  local what=$1 bad=$2
  shift 2
  if [ -n "$bad" ]; then
    echo "install_check: $what:$bad" >&2
    sed 's/^/  | /' "$@" >&2
    return 1
  fi
  echo "install_check: $what: $(tail -n1 "$1")"
}

# run_first <label> <program> <seconds to run> [<seconds before the server drops the link>]:
# the program against a demo server of its own, in a directory of its own. Prints what failed.
run_first() {
  local dir=$FIRST/run.$1 drop=${4:-0} server rc=0
  mkdir -p "$dir"
  # As the README starts it: from the directory the program runs in, with a relative --client-dir.
  local args=(0 --client-dir demo --tick-ms 200 --run-for 120)
  [ "$drop" -gt 0 ] && args+=(--drop-after "$drop")
  (cd "$dir" && exec "$DEMO" "${args[@]}") >"$dir/server.out" 2>&1 &
  server=$!
  server_port "$dir/server.out" >/dev/null
  (cd "$dir" && LD_LIBRARY_PATH= "$2" demo/client.cfg demo/token-ca.pem "$3" >out 2>&1) || rc=$?
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  local bad=""
  [ "$rc" -eq 0 ] || bad+=" exit status $rc;"
  grep -q "=> $LIBDIR/libkvrrt_" <<<"$(LD_LIBRARY_PATH= ldd "$2")" ||
    bad+=" did not load the installed library;"
  # The server names its files by their full paths, so they can be found from anywhere.
  local real
  real=$(cd "$dir" && pwd -P)
  grep -qxF "token service CA in $real/demo/token-ca.pem" "$dir/server.out" ||
    bad+=" the server did not print the CA's full path;"
  if [ "$drop" -gt 0 ]; then
    for want in "link: DISCONNECTED" "stale: Server Closed Connection" "link: CONNECTED" \
      "done: 1 link(s) lost, records live"; do
      grep -qF "$want" "$dir/out" || bad+=" no \"$want\";"
    done
    grep -qF "2 token login(s)" "$dir/server.out" || bad+=" not two token logins;"
  else
    grep -qF "done: 0 link(s) lost, records live" "$dir/out" || bad+=" records not live;"
    grep -qF "1 token login(s)" "$dir/server.out" || bad+=" no token login;"
    if grep -E '^(WARN|ERROR|PANIC)' "$dir/first_program.log" >&2; then
      bad+=" WARN or ERROR lines in its log;"
    fi
  fi
  report "first program, $1" "$bad" "$dir/out" "$dir/server.out"
}

# run_restart <label> <program> <seconds to run> <seconds before the restart>: the README's
# command for the demo server (--client-dir), stopped while the program runs and started again on
# the same port with the same directory. The restarted server must keep the password and CA, so the
# program logs in again by token and ends with every record live.
run_restart() {
  local dir=$FIRST/run.$1 server rc=0 port="" prog
  mkdir -p "$dir"
  "$DEMO" 0 --client-dir "$dir/demo" --tick-ms 200 --run-for 120 >"$dir/server.out" 2>&1 &
  server=$!
  port=$(server_port "$dir/server.out")
  (cd "$dir" && LD_LIBRARY_PATH= "$2" demo/client.cfg demo/token-ca.pem "$3" >out 2>&1) &
  prog=$!
  sleep "$4"
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  "$DEMO" "${port:-0}" --client-dir "$dir/demo" --tick-ms 200 --run-for 120 \
    >"$dir/server2.out" 2>&1 &
  server=$!
  wait "$prog" || rc=$?
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  local bad=""
  [ -n "$port" ] || bad+=" the server named no port;"
  [ "$rc" -eq 0 ] || bad+=" exit status $rc;"
  for want in "link: DISCONNECTED" "stale: Server Closed Connection" "link: CONNECTED" \
    "done: 1 link(s) lost, records live"; do
    grep -qF "$want" "$dir/out" || bad+=" no \"$want\";"
  done
  grep -qF "password kept from" "$dir/server2.out" || bad+=" the restart made a new password;"
  grep -qF "1 token login(s)" "$dir/server2.out" || bad+=" no token login after the restart;"
  if grep -E 'authentication failure|Invalid [Cc]redentials' "$dir/first_program.log" >&2; then
    bad+=" a login was refused;"
  fi
  report "first program, $1" "$bad" "$dir/out" "$dir/server.out" "$dir/server2.out"
}

# run_connect_with: the README's second program, with the password in the environment, against
# a demo server that accepts a password holding the marks of the connection string.
run_connect_with() {
  local dir=$FIRST/run.connect_with server rc=0 port="" password='Kq7|Zx3@Wm9v'
  mkdir -p "$dir"
  printf '%s\n' "$password" >"$dir/password"
  : >"$dir/consumer.cfg"
  "$DEMO" 0 --client-dir "$dir/demo" --password-file "$dir/password" --run-for 60 \
    >"$dir/server.out" 2>&1 &
  server=$!
  port=$(server_port "$dir/server.out")
  (cd "$dir" && LD_LIBRARY_PATH= FEED_USER=demo FEED_PASSWORD=$password "$FIRST/connect_with" \
    consumer.cfg "127.0.0.1:${port:-1}" demo/token-ca.pem >out 2>&1) || rc=$?
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  local bad=""
  [ "$rc" -eq 0 ] || bad+=" exit status $rc;"
  grep -qF "connected to 127.0.0.1:$port" "$dir/out" || bad+=" not connected;"
  grep -qF "1 token login(s)" "$dir/server.out" || bad+=" no token login;"
  # The library logs to standard error here: a clean login, and no piece of the password.
  if grep -E '^(WARN|ERROR|PANIC)|Kq7|Zx3|Wm9v' "$dir/out" >&2; then
    bad+=" WARN or ERROR lines or the password in its output;"
  fi
  report connect_with "$bad" "$dir/out" "$dir/server.out"
}

# All at once: one run rides through a dropped link (the library tries again 15 s after the loss),
# one through a restart of the demo server, the others run briefly.
pids=()
for entry in "${firsts[@]}"; do
  run_first "${entry%%:*}" "${entry#*:}" 3 &
  pids+=($!)
done
lost_mod=${mods[0]}
[[ " ${mods[*]} " == *" kvrrt "* ]] && lost_mod=kvrrt
run_first "pkg-config.$lost_mod.lost-link" "$FIRST/pc_$lost_mod" 22 2 &
pids+=($!)
run_restart "pkg-config.$lost_mod.server-restart" "$FIRST/pc_$lost_mod" 22 3 &
pids+=($!)
run_connect_with &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || exit 1
echo "install_check: ok (${mods[*]})"
