# shellcheck shell=bash
# Sourced by the scripts and tests that start an exporter (the demo, the C
# example) on a free loopback port and stop it again. Every wait is bounded.
# It brings the fail helper (fail.sh) along.

# shellcheck source=scripts/lib/fail.sh
. "$(dirname "${BASH_SOURCE[0]}")/fail.sh"

# Waits until FILE, a child's standard output, has a line starting with
# PREFIX (a sed pattern; tries x 0.1 s, 100 by default) and prints the rest
# of the first such line; fails when PID ends first or time runs out.
zel_await_line() { # file pid prefix [tries]
  local file=$1 pid=$2 prefix=$3 tries=${4:-100} rest
  for _ in $(seq "$tries"); do
    rest=$(sed -n "s/^$prefix//p" "$file" | head -n 1)
    [ -n "$rest" ] && { echo "$rest"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits until the exporter whose standard output goes to FILE prints
# "listening on HOST:PORT" (tries x 0.1 s, 100 by default) and prints the
# address; fails when PID ends first or time runs out.
zel_await_address() { # file pid [tries]
  zel_await_line "$1" "$2" 'listening on ' "${3:-100}"
}

# Scrapes ADDR until the text has a line matching REGEX (tries x 0.1 s, 50
# by default) and prints that text: a labelled metric shows no line before
# its first child, e.g. the demo's request counter before its first
# simulated request (20 ms after the start). Fails when a scrape gets no
# answer or time runs out.
zel_scrape_until() { # addr regex [tries]
  local addr=$1 re=$2 tries=${3:-50} body
  for _ in $(seq "$tries"); do
    body=$(curl -sf --max-time 10 "http://$addr/metrics") || return 1
    grep -q "$re" <<<"$body" && { printf '%s\n' "$body"; return 0; }
    sleep 0.1
  done
  return 1
}

# Waits for PID, a child of this shell, to end (tries x 0.1 s, 100 by
# default): returns its exit status, or 124 while it still runs.
zel_await_end() { # pid [tries]
  local pid=$1 tries=${2:-100} rc=0
  for _ in $(seq "$tries"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 124
  wait "$pid" || rc=$?
  return $rc
}

# Sends SIGNAL (TERM by default) to PID, a child of this shell, and waits
# for it to end as zel_await_end does (10 s by default).
zel_stop_wait() { # pid [signal] [tries]
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  zel_await_end "$1" "${3:-100}"
}

# Builds the demo the way scripts/demo.sh runs it, in SRC/build-demo (no
# tests, no benchmarks), with the build's output on stderr; prints the
# binary's path.
zel_build_demo() { # src
  local src=$1
  "$src/scripts/install-deps.sh" --build-only >&2 &&
    cmake -S "$src" -B "$src/build-demo" -DCMAKE_BUILD_TYPE=Release \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$src/build-demo" -j "$(nproc)" --target zel-stats-demo >&2 &&
    echo "$src/build-demo/examples/zel-stats-demo"
}
