#!/usr/bin/env bash
# Checks the exported surface of a build tree: libzel_stats.so.6 defines
# exactly the functions and data that include/zel_stats.h declares with
# ZEL_STATS_API (no C++ names, no module-internal functions), libzel_io.so.6
# exactly those include/zel_io.h and runtime/shared/zel_io_shared.h (what it
# exports for libzel_stats alone) declare with ZEL_IO_API, and the two
# libraries carry the sonames libzel_io.so.6 and libzel_stats.so.6.
#
# usage: scripts/check-symbols.sh <build-dir>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
header=$src/include/zel_stats.h
stats=$build/src/libzel_stats.so.6
io=$build/runtime/libzel_io.so.6
status=0
fail() { echo "check-symbols: $*" >&2; status=1; }
indent() { sed 's/^/  /'; }

for lib in "$stats" "$io"; do
  [ -e "$lib" ] || { echo "check-symbols: $lib not built" >&2; exit 1; }
done

# The declared names: every declaration that carries the export macro,
# taken from the headers without preprocessor lines and comments; the name is
# the last identifier before the parameter list (functions) or the ';' (data).
declared() { # macro header...
  local macro=$1
  shift
  cat "$@" | grep -v '^[[:space:]]*#' | tr '\n' ' ' |
    sed -e 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/: :g' | tr ';' '\n' |
    grep "$macro" | sed -e "s/.*$macro//" -e 's/(.*//' |
    grep -o '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*$' | sed 's/[[:space:]]*$//' | sort -u
}

# Sanitizer instrumentation adds its own symbols (ODR indicators of the
# exported data, and the like) to an instrumented build; they are the
# compiler's, not the library's surface.
exported() { # lib
  nm -D --defined-only "$1" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' |
    grep -v -E '^(__odr_asan|__asan|__ubsan|__lsan|__sanitizer)' | sort -u
}

total=0
check_surface() { # macro lib header...
  local macro=$1 lib=$2 expected actual missing extra name
  shift 2
  name=$(basename "$lib")
  expected=$(declared "$macro" "$@")
  [ -n "$expected" ] || { fail "no $macro declarations in $*"; return; }
  actual=$(exported "$lib")
  missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
  extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
  if [ -n "$missing" ]; then
    fail "declared in $* but not exported by $name:"
    indent <<<"$missing" >&2
  fi
  if [ -n "$extra" ]; then
    fail "exported by $name but not declared with $macro:"
    indent <<<"$extra" >&2
    mangled=$(echo "$extra" | grep -c '^_Z' || true)
    [ "$mangled" -eq 0 ] || fail "$mangled of them are C++ names"
  fi
  total=$((total + $(echo "$expected" | wc -l)))
}

check_surface ZEL_STATS_API "$stats" "$header"
check_surface ZEL_IO_API "$io" "$src/include/zel_io.h" "$src/runtime/shared/zel_io_shared.h"

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'; }
for pair in "$io:libzel_io.so.6" "$stats:libzel_stats.so.6"; do
  lib=${pair%%:*} want=${pair##*:}
  got=$(soname "$lib")
  [ "$got" = "$want" ] || fail "$(basename "$lib"): SONAME '$got', expected '$want'"
done
readelf -d "$stats" | grep -q '(NEEDED).*\[libzel_io\.so\.6\]' ||
  fail "libzel_stats.so.6 does not name libzel_io.so.6 as needed"

if [ $status -eq 0 ]; then
  echo "check-symbols: ok ($total symbols, sonames libzel_io.so.6 and libzel_stats.so.6)"
fi
exit $status
