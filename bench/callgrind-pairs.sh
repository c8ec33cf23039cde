#!/usr/bin/env bash
# Instructions per operation of each bench_cpp benchmark, from callgrind:
# every benchmark runs with two fixed iteration counts, and the difference of
# the two totals over the difference of the counts leaves its setup out.
# Independent of the machine's load, unlike the timings.
#
# usage: bench/callgrind-pairs.sh BUILD-DIR [REGEX]   (default: every pair;
#        the runs with a million keys are left out: their setup is slow here)
set -euo pipefail
bench=${1:?usage: $0 BUILD-DIR [REGEX]}/bench/bench_cpp
filter=${2:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
n1=20000 n2=120000
total() { # iterations name/keys
  ZEL_BENCH_ITERATIONS=$1 valgrind --tool=callgrind --callgrind-out-file="$tmp/out" \
    "$bench" --benchmark_filter="^$2(/iterations:[0-9]+)?\$" >/dev/null 2>&1
  sed -n 's/^summary: //p' "$tmp/out"
}
"$bench" --benchmark_list_tests | grep -E "$filter" | grep -v '/1000000$' | while read -r name; do
  a=$(total $n1 "$name")
  b=$(total $n2 "$name")
  awk -v n="$name" -v a="$a" -v b="$b" -v d=$((n2 - n1)) \
    'BEGIN { printf "%-40s %8.1f instructions/op\n", n, (b - a) / d }'
done
