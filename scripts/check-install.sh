#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then builds a small C and a
# small C++ program against the installed tree, once through pkg-config and
# once through find_package(zel_stats), and runs each of them. The
# pkg-config route is the README's command (with the rpath it names), and
# its programs run without LD_LIBRARY_PATH, as a user's would; so do those
# of the CMake route, whose build tree carries the rpath.
#
# usage: scripts/check-install.sh <build-dir>
#
# In a sanitizer build tree the installed libraries need the sanitizer
# runtimes loaded first, so the consumers are built with the same
# -fsanitize flags and run with leak checking like the tests.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "check-install: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

cc=$(cache CMAKE_C_COMPILER)
cxx=$(cache CMAKE_CXX_COMPILER)
san=()
if [ "$(cache ZEL_SANITIZE)" = ON ]; then
  # shellcheck disable=SC2054 # the comma is part of the one flag
  san=(-fsanitize=address,undefined -fno-omit-frame-pointer)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
fi
warn=(-Wall -Wextra -Werror)

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

# The installed tree: both libraries, the three headers, both package files.
pc=$(find "$prefix" -name zel_stats.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no zel_stats.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libzel_stats.so.6" "$libdir/libzel_io.so.6" \
         "$prefix/include/zel_stats.h" "$prefix/include/zel_stats.hpp" "$prefix/include/zel_io.h" \
         "$prefix/include/zel_list.h" \
         "$libdir/cmake/zel_stats/zel_statsConfig.cmake"; do
  [ -e "$f" ] || fail "missing from the installed tree: ${f#"$prefix"/}"
done

PKG_CONFIG_PATH=$(dirname "$pc")
PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH # nothing of the system's
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
version=$(sed -n 's/^project(zel_stats VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(pkg-config --modversion zel_stats)" = "$version" ] ||
  fail "pkg-config version $(pkg-config --modversion zel_stats)"
[ "$(realpath "$(pkg-config --variable=libdir zel_stats)")" = "$(realpath "$libdir")" ] ||
  fail "pkg-config libdir $(pkg-config --variable=libdir zel_stats) is not the installed $libdir"

expect_c="counter 5 registered 1"
expect_cxx="gauge 8 rate 100 16400"
unset LD_LIBRARY_PATH
run() { # program expected-output
  local out
  out=$("$1") || fail "$1 failed"
  [ "$out" = "$2" ] || fail "$1 printed '$out', expected '$2'"
  echo "ok: ${1#"$tmp"/}: $out"
}

# Through pkg-config, with the README's command line (plus the checks' own
# standard, warning and sanitizer flags).
mkdir -p "$tmp/pc"
build_pc() { # compiler source output flags...
  local compiler=$1 source=$2 output=$3
  shift 3
  # shellcheck disable=SC2046 # split as in the README
  "$compiler" "$@" "$source" -o "$output" $(pkg-config --cflags --libs zel_stats) \
    -Wl,-rpath,$(pkg-config --variable=libdir zel_stats) ||
    fail "$(basename "$source") does not build through pkg-config"
}
build_pc "$cc" "$src/tests/packaging/install/consumer.c" "$tmp/pc/consumer_c" -std=c11 "${warn[@]}" "${san[@]}"
build_pc "$cxx" "$src/tests/packaging/install/consumer.cpp" "$tmp/pc/consumer_cxx" -std=c++17 "${warn[@]}" \
  "${san[@]}"
build_pc "$cc" "$src/examples/minimal-app.c" "$tmp/pc/minimal-app" -std=c11 "${warn[@]}" "${san[@]}"
# The other examples that stand for a user's program build from the
# installed tree alone too.
build_pc "$cxx" "$src/examples/cpp-app.cpp" "$tmp/pc/cpp-app" -std=c++17 "${warn[@]}" "${san[@]}"
build_pc "$cc" "$src/examples/host-epoll.c" "$tmp/pc/host-epoll" -std=c11 "${warn[@]}" "${san[@]}" \
  "$src/examples/host-service.c"
run "$tmp/pc/consumer_c" "$expect_c"
run "$tmp/pc/consumer_cxx" "$expect_cxx"
# The README's example starts (the loader finds both libraries) and turns a
# bad address down with status 2.
rc=0
"$tmp/pc/minimal-app" not-an-address >/dev/null 2>"$tmp/app.err" || rc=$?
[ $rc -eq 2 ] || fail "minimal-app from the installed tree: status $rc: $(cat "$tmp/app.err")"
echo "ok: pc/minimal-app starts and refuses a bad address"

# Through find_package, looking only at the temporary prefix.
cmake -S "$src/tests/packaging/install" -B "$tmp/cm" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="${warn[*]} ${san[*]}" -DCMAKE_CXX_FLAGS="${warn[*]} ${san[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" >"$tmp/cm.log" 2>&1 ||
  { cat "$tmp/cm.log" >&2; fail "find_package project did not configure"; }
found=$(sed -n 's/^zel_stats_DIR:[A-Z]*=//p' "$tmp/cm/CMakeCache.txt")
case "$(realpath "$found")" in
  "$(realpath "$prefix")"/*) ;;
  *) fail "find_package found zel_stats in $found, not in the temporary prefix" ;;
esac
cmake --build "$tmp/cm" >"$tmp/cm-build.log" 2>&1 ||
  { cat "$tmp/cm-build.log" >&2; fail "find_package project did not build"; }
run "$tmp/cm/consumer_c" "$expect_c"
run "$tmp/cm/consumer_cxx" "$expect_cxx"
echo "check-install: ok"
