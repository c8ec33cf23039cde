# shellcheck shell=bash
# Sourced (through exporter.sh) by the scripts and tests that stop at their
# first failure: fail MESSAGE prints "NAME: FAIL: MESSAGE" and the tail of
# each log registered with zel_fail_logs that is not empty, then exits 1.
# NAME is zel_fail_name, the script's own name unless set.

zel_fail_name=$(basename "$0" .sh)
zel_fail_patterns=()

# Logs whose tails a failure shows: paths or glob patterns, expanded at the
# failure (so a pattern may name logs that appear later).
zel_fail_logs() { # pattern...
  zel_fail_patterns+=("$@")
}

fail() { # message...
  echo "$zel_fail_name: FAIL: $*" >&2
  local pattern f
  for pattern in "${zel_fail_patterns[@]}"; do
    # shellcheck disable=SC2086 # the pattern is a glob on purpose
    for f in $pattern; do
      [ -s "$f" ] || continue
      echo "--- $f (tail)" >&2
      tail -n 20 "$f" >&2
    done
  done
  exit 1
}
