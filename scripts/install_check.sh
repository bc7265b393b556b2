#!/usr/bin/env bash
# Installs a configured build into a prefix under it and builds a small application against the
# installed copy, once through pkg-config and once through find_package(kvrrt CONFIG), for every
# installed library variant; each program must run. Also compiles every installed public header
# with nothing but the installed include directory.
# Usage: scripts/install_check.sh [build dir, default build/main of this checkout]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build/main}" && pwd) # a relative path is taken from the caller's directory
WORK=$BUILD/install-check
PREFIX=$WORK/prefix
CXX=${CXX:-c++}
LINK_STRICT=(-Wl,--no-undefined -Wl,--as-needed)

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
mapfile -t variants <"$WORK/cmake/variants.txt"
if [ ${#variants[@]} -ne ${#mods[@]} ]; then
  echo "install_check: ${#mods[@]} pkg-config files but CMake targets for: ${variants[*]}" >&2
  exit 1
fi
for v in "${variants[@]}"; do
  run_app "find_package.$v" "$WORK/cmake/consumer_app_$v"
done
echo "install_check: ok (${mods[*]})"
