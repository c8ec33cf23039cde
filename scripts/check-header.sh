#!/usr/bin/env bash
# The public headers (zel_stats.h, zel_io.h, zel_list.h) compile on their own
# as C11 and later and as C++, pedantic and with warnings as errors, with every
# C and C++ compiler of the machine (gcc, and clang where it is installed);
# in an older C mode zel_stats.h stops at its #error, which names C11. The
# C++ header zel_stats.hpp compiles on its own as C++17 and C++20.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "zel_stats.h"\nint main(void) { return zel_stats_getv(0, 0) != 0.0; }\n' >"$tmp/stats.c"
printf '#include "zel_io.h"\nint main(void) { return (int)get_abs_time_ms() & 0; }\n' >"$tmp/io.c"
printf '#include "zel_list.h"\nint main(void) { struct zel_list_head h; zel_list_init(&h); return !zel_list_empty(&h); }\n' >"$tmp/list.c"
printf '#include "zel_stats.hpp"\nint main() { return zel::counter().value() != 0.0; }\n' >"$tmp/hpp.cpp"
files="stats.c io.c list.c"
status=0
compile() { # source compiler flags...
  local file=$1; shift
  "$@" -pedantic -Wall -Wextra -Werror -I"$src/include" -c "$tmp/$file" \
    -o "$tmp/out.o" 2>"$tmp/err"
}
check() { # compiler flags...
  command -v "$1" >/dev/null || { echo "check-header: $1 not installed, skipped"; return; }
  local f
  for f in $files; do
    if compile "$f" "$@"; then
      echo "check-header: ok: ${f%.c} with $*"
    else
      cat "$tmp/err" >&2
      echo "check-header: FAILED: ${f%.c} with $*" >&2
      status=1
    fi
  done
}
refused() { # compiler flags...
  command -v "$1" >/dev/null || return 0
  if compile stats.c "$@"; then
    echo "check-header: FAILED: zel_stats.h accepted with $*" >&2
    status=1
  elif grep -q 'error: .*zel_stats.h needs C11 or later' "$tmp/err"; then
    echo "check-header: ok: refused with $*, naming C11"
  else
    cat "$tmp/err" >&2
    echo "check-header: FAILED: with $*, no clear message" >&2
    status=1
  fi
}
for std in c11 c17 gnu11; do
  check gcc -std=$std
  check clang -std=$std
done
for std in c++17 c++20; do
  check g++ -std=$std -x c++
  check clang++ -std=$std -x c++
done
for std in c99 gnu99 c89; do
  refused gcc -std=$std
  refused clang -std=$std
done
files=hpp.cpp
for std in c++17 c++20; do
  check g++ -std=$std
  check clang++ -std=$std
done
exit $status
