#!/usr/bin/env bash
# End to end: Prometheus with native histograms on asks for protobuf; the
# demo answers in protobuf, Prometheus stores its native histogram as
# native and answers a quantile from it within one bucket's width of the
# true one, and stores the classic histogram and the counters as a text
# scrape shows them. Loopback only.
#
# The exemplars the demo attaches reach /api/v1/query_exemplars.
#
# Usage: e2e_native.sh PATH/TO/zel-stats-demo
set -uo pipefail

demo_bin=${1:?usage: $0 PATH/TO/zel-stats-demo}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
# shellcheck source=scripts/lib/prometheus.sh
. "$(dirname "$0")/../../scripts/lib/prometheus.sh"
tmp=$(mktemp -d)
demo_pid=""
prom_pid=""

log() { echo "e2e-native: $*"; }
fail() {
	echo "e2e-native: FAIL: $*" >&2
	[ -s "$tmp/prometheus.log" ] && tail -n 20 "$tmp/prometheus.log" >&2
	exit 1
}
stop_pid() {
	[ -n "$1" ] || return 0
	zel_stop_wait "$1" TERM
	[ $? -eq 124 ] || return 0
	kill -KILL "$1" 2>/dev/null
	wait "$1" 2>/dev/null
}
cleanup() {
	stop_pid "$prom_pid"
	stop_pid "$demo_pid"
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for tool in prometheus curl awk; do
	command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done

"$demo_bin" --listen 127.0.0.1:0 >"$tmp/demo.out" 2>"$tmp/demo.err" &
demo_pid=$!
demo=$(zel_await_address "$tmp/demo.out" "$demo_pid") || fail "the demo did not start"

cat >"$tmp/prometheus.yml" <<EOF2
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: demo
    static_configs:
      - targets: ['$demo']
EOF2
zel_prometheus_run "$tmp/prometheus.yml" "$tmp" --enable-feature=native-histograms,exemplar-storage &
prom_pid=$!
prom=$(zel_await_prometheus "$tmp" "$prom_pid") || fail "prometheus did not start"
log "demo on $demo, Prometheus on $prom"
value_of() { zel_prom_value "$prom" "$1"; }

up=""
for _ in $(seq 60); do
	up=$(value_of 'up{job="demo"}')
	[ "$up" = "1" ] && break
	sleep 0.5
done
[ "$up" = "1" ] || fail "the demo is not up: $(zel_prom_api "$prom" targets | grep -o '"lastError":"[^"]*"')"

# Enough observations for the 0.9 quantile to settle (about 150 a second).
sleep 12

# Stored as native: the instant query answers with a histogram, not a value.
answer=$(zel_prom_api "$prom" query --data-urlencode 'query=demo_request_duration_native_seconds')
printf '%s' "$answer" | grep -q '"histogram":\[' ||
	fail "the native histogram is not stored as native: $answer"
printf '%s' "$answer" | grep -q '"value":' &&
	fail "the native histogram was stored as a float series too: $answer"
n=$(value_of 'count({__name__=~"demo_request_duration_native_seconds_.*"})')
[ -z "$n" ] || fail "classic series of the native histogram stored: $n"

# The demo's latency is 2 ms + 200 ms * u^3, u uniform: its 0.9 quantile
# is 0.002 + 0.2 * 0.729 = 0.1478 s. Schema 3 buckets are 9.05% wide.
q=$(value_of 'histogram_quantile(0.9, rate(demo_request_duration_native_seconds[10s]))')
zel_holds "${q:-0} > 0.1478 / 1.0905 && ${q:-0} < 0.1478 * 1.0905" ||
	fail "0.9 quantile of the native histogram: '${q:-none}', not within a bucket of 0.1478"
log "native 0.9 quantile $q (true 0.1478)"

# The rest of the protobuf scrape: the classic histogram and the counters.
buckets=$(value_of 'count(demo_request_duration_seconds_bucket)')
[ "$buckets" = "13" ] || fail "classic histogram: ${buckets:-no} bucket series, want 13"
stored=$(value_of 'sum(demo_requests_total)')
exposed=$(curl -sf --max-time 5 "http://$demo/metrics" |
	awk '/^demo_requests_total\{/ { s += $NF } END { print s + 0 }')
zel_holds "${stored:-0} > 0 && ${stored:-0} <= $exposed" ||
	fail "sum(demo_requests_total) stored '${stored:-none}', the demo has $exposed"
# Exemplars: the requests' trace ids, on the counter and on the classic
# buckets, stored (exemplar storage is on) and answered by query_exemplars.
now=$(date +%s)
for sel in demo_requests_total demo_request_duration_seconds_bucket; do
	ex=$(zel_prom_api "$prom" query_exemplars --data-urlencode "query=$sel" \
		--data-urlencode "start=$((now - 60))" --data-urlencode "end=$now")
	n=$(printf '%s' "$ex" | grep -o '"trace_id":"[0-9a-f]\{16\}"' | wc -l)
	[ "$n" -gt 0 ] || fail "no exemplars of $sel: $ex"
	log "exemplars of $sel: $n"
done

total=$(value_of 'count({job="demo"})')
log "protobuf scrape stored: $total series, classic buckets $buckets, requests $stored"
log "PASS"
