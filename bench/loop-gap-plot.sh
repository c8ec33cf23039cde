#!/usr/bin/env bash
# Re-makes docs/scaling-loop-gap.png from two runs of bench_loop_gap (its
# console output, with --benchmark_repetitions=3): one of a build before
# the render in slices, one after; bench/results/ keeps the runs that the
# docs quote. The plot needs Debian's python3-matplotlib.
#
# usage: bench/loop-gap-plot.sh [BEFORE.txt AFTER.txt]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=${1:-$root/bench/results/loop_gap_before.txt}
after=${2:-$root/bench/results/loop_gap_after.txt}
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null ||
  { echo "$0: needs python3-matplotlib (apt-get install python3-matplotlib)" >&2; exit 1; }
/usr/bin/python3 "$root"/bench/plot_loop_gap.py "$before" "$after" "$root"/docs/scaling-loop-gap.png
echo "wrote docs/scaling-loop-gap.png"
