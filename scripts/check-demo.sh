#!/usr/bin/env bash
# The README's first command as a user runs it: scripts/demo.sh builds the
# demo and starts it (here on a free loopback port rather than 9464, which
# another process may hold); the exporter must answer a scrape and stop
# cleanly on SIGTERM. The demo runs until stopped, so every wait is bounded
# and the process is stopped on every path.
#
# usage: scripts/check-demo.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/lib/exporter.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
zel_fail_name=check-demo
zel_fail_logs "$tmp/out" "$tmp/err"

# The build comes first and may take minutes on a small machine: `timeout`
# bounds the whole run, and passes SIGTERM on to the demo.
timeout 900 bash "$src/scripts/demo.sh" --listen 127.0.0.1:0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
addr=$(zel_await_address "$tmp/out" "$pid" 8000) || fail "the demo did not report its address"

body=$(zel_scrape_until "$addr" '^demo_requests_total{') ||
  fail "no answer from $addr, or no demo_requests_total within 5 s"
for name in demo_requests_total demo_request_duration_seconds_bucket process_cpu_seconds_total; do
  grep -q "^$name{" <<<"$body" || fail "the scrape of $addr holds no $name"
done

rc=0
zel_stop_wait "$pid" TERM || rc=$?
[ "$rc" -ne 124 ] && pid=""
[ "$rc" -eq 0 ] || fail "the demo did not stop cleanly on SIGTERM (status $rc, 124: still running)"
echo "check-demo: ok (scraped $(wc -l <<<"$body") lines from $addr, clean stop)"
