#!/usr/bin/env bash
# Checks the exported surface of a build tree: libzel_stats.so.6 defines
# exactly the functions and data that include/zel_stats.h declares with
# ZEL_STATS_API (no C++ names, no module-internal functions), and the two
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

for lib in "$stats" "$io"; do
  [ -e "$lib" ] || { echo "check-symbols: $lib not built" >&2; exit 1; }
done

# The declared names: every declaration that carries ZEL_STATS_API, taken
# from the header without preprocessor lines and comments; the name is the
# last identifier before the parameter list (functions) or the ';' (data).
expected=$(grep -v '^[[:space:]]*#' "$header" | tr '\n' ' ' |
  sed -e 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/: :g' | tr ';' '\n' |
  grep 'ZEL_STATS_API' | sed -e 's/.*ZEL_STATS_API//' -e 's/(.*//' |
  grep -o '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*$' | sed 's/[[:space:]]*$//' | sort -u)
[ -n "$expected" ] || { echo "check-symbols: no ZEL_STATS_API declarations in $header" >&2; exit 1; }

# Sanitizer instrumentation adds its own symbols (ODR indicators of the
# exported data, and the like) to an instrumented build; they are the
# compiler's, not the library's surface.
actual=$(nm -D --defined-only "$stats" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' |
  grep -v -E '^(__odr_asan|__asan|__ubsan|__lsan|__sanitizer)' | sort -u)

missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
if [ -n "$missing" ]; then
  fail "declared in zel_stats.h but not exported by libzel_stats.so.6:"
  echo "$missing" | sed 's/^/  /' >&2
fi
if [ -n "$extra" ]; then
  fail "exported by libzel_stats.so.6 but not declared with ZEL_STATS_API:"
  echo "$extra" | sed 's/^/  /' >&2
  mangled=$(echo "$extra" | grep -c '^_Z' || true)
  [ "$mangled" -eq 0 ] || fail "$mangled of them are C++ names"
fi

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'; }
for pair in "$io:libzel_io.so.6" "$stats:libzel_stats.so.6"; do
  lib=${pair%%:*} want=${pair##*:}
  got=$(soname "$lib")
  [ "$got" = "$want" ] || fail "$(basename "$lib"): SONAME '$got', expected '$want'"
done
readelf -d "$stats" | grep -q '(NEEDED).*\[libzel_io\.so\.6\]' ||
  fail "libzel_stats.so.6 does not name libzel_io.so.6 as needed"

if [ $status -eq 0 ]; then
  echo "check-symbols: ok ($(echo "$expected" | wc -l) symbols, sonames libzel_io.so.6 and libzel_stats.so.6)"
fi
exit $status
