#!/usr/bin/env bash
# Re-makes docs/threads.png: runs bench_threads of a Release build with
# repetitions, then plots it (Debian's python3-matplotlib).
#
# usage: bench/threads-plot.sh BUILD-DIR
set -euo pipefail
build=${1:?usage: $0 BUILD-DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null ||
  { echo "$0: needs python3-matplotlib (apt-get install python3-matplotlib)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build"/bench/bench_threads --benchmark_filter='^BM_(counter|labelled|child|histogram|atomic)' \
  --benchmark_repetitions=7 --benchmark_min_time=0.1 \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
/usr/bin/python3 "$root"/bench/plot_threads.py "$out" "$root"/docs/threads.png
echo "wrote docs/threads.png"
