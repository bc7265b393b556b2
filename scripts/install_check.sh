#!/usr/bin/env bash
# Installs a configured build tree into a scratch prefix and builds a small program against the
# installed copy twice: through pkg-config and through the CMake package, each with both
# libraries. Usage: scripts/install_check.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libkvrrt_4_1_gcc4_x86_linux64.so' -printf '%h\n' | head -1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for pc in kvrrt kvrrtd; do
    # shellcheck disable=SC2046
    g++ -std=c++17 tests/install/install_app.cpp -o "$prefix/app_$pc" $(pkg-config --cflags --libs "$pc")
    LD_LIBRARY_PATH="$libdir" "$prefix/app_$pc"
done
cmake -S tests/install -B "$prefix/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/cmake-build/install_app_release"
LD_LIBRARY_PATH="$libdir" "$prefix/cmake-build/install_app_debug"
echo "install check passed"
