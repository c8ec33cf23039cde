#!/usr/bin/env bash
# The C++ example server: started on a free loopback port, scraped twice
# (the second scrape sees the first counted), then stopped by SIGTERM, after
# which it must exit 0 within 5 s with nothing on standard error.
#
# Usage: cpp_app.sh PATH/TO/cpp-app
set -uo pipefail

app_bin=${1:?usage: $0 PATH/TO/cpp-app}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
tmp=$(mktemp -d)
pid=""

zel_fail_name=cpp-app
zel_fail_logs "$tmp/err"
cleanup() {
	[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$app_bin" --listen 127.0.0.1:0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
addr=$(zel_await_address "$tmp/out" "$pid") || fail "no 'listening on' line (or exited before listening)"

scrape() { curl -sS --max-time 10 "http://$addr/metrics"; }
scrape >"$tmp/first" || fail "first scrape failed"
sleep 0.5
scrape >"$tmp/second" || fail "second scrape failed"
for want in 'app_scrapes_total{service="cpp-app",} 1' \
            'app_build_info{service="cpp-app",version="1.0",} 1' \
            '# TYPE app_request_duration_seconds histogram'; do
	grep -qxF "$want" "$tmp/first" || fail "first scrape lacks: $want"
done
grep -qxF 'app_scrapes_total{service="cpp-app",} 2' "$tmp/second" ||
	fail "second scrape does not count the first: $(grep scrapes "$tmp/second")"
grep -q '^app_requests_total{service="cpp-app",method="GET",code="200",} [1-9]' "$tmp/second" ||
	fail "no requests simulated between the scrapes"

zel_stop_wait "$pid" TERM 50
rc=$?
[ "$rc" -eq 124 ] && fail "still running 5 s after SIGTERM"
pid=""
[ "$rc" -eq 0 ] || fail "exit status $rc"
# The sanitizer build warns once about coroutine stacks; nothing else may appear.
grep -v "ASan doesn't fully support makecontext/swapcontext" "$tmp/err" | grep -q . &&
	fail "wrote to standard error"
echo "cpp-app: ok ($addr)"
