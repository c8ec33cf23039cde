# Sourced by the scripts and tests that start an exporter (the demo, the C
# example) on a free loopback port and stop it again. Every wait is bounded.

# Waits until the exporter whose standard output goes to FILE prints
# "listening on HOST:PORT" (tries x 0.1 s, 100 by default) and prints the
# address; fails when PID ends first or time runs out.
zel_await_address() { # file pid [tries]
  local file=$1 pid=$2 tries=${3:-100} addr
  for _ in $(seq "$tries"); do
    addr=$(sed -n 's/^listening on //p' "$file" | head -n 1)
    [ -n "$addr" ] && { echo "$addr"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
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

# Sends SIGNAL (TERM by default) to PID, a child of this shell, and waits up
# to 10 s for it to end: returns its exit status, or 124 while it still runs.
zel_stop_wait() { # pid [signal]
  local pid=$1 sig=${2:-TERM} rc=0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 124
  wait "$pid" || rc=$?
  return $rc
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
