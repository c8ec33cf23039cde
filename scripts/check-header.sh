#!/usr/bin/env bash
# The public header compiles on its own as C and as C++, with every C and
# C++ compiler of the machine (gcc, and clang where it is installed).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "zel_stats.h"\nint main(void) { return zel_stats_getv(0, 0) != 0.0; }\n' >"$tmp/use.c"
status=0
check() { # compiler flags...
  command -v "$1" >/dev/null || { echo "check-header: $1 not installed, skipped"; return; }
  if "$@" -Wall -Wextra -Werror -I"$src/include" -I"$src/runtime" -c "$tmp/use.c" -o "$tmp/use.o"; then
    echo "check-header: ok with $*"
  else
    echo "check-header: FAILED with $*" >&2
    status=1
  fi
}
check gcc -std=c11
check g++ -std=c++17 -x c++
check g++ -std=c++20 -x c++
check clang -std=c11
check clang++ -std=c++17 -x c++
exit $status
