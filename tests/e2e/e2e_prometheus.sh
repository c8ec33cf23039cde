#!/usr/bin/env bash
# End to end: the demo exporter scraped every second by a real Prometheus
# server; the values Prometheus stored are checked against what the demo
# exposes, and promtool parses a scraped body. Beside it, exporters with one
# bad metric each among a thousand good ones: each target must be up with
# every good series stored. A second demo whose requests come from 4 worker
# threads: the rate Prometheus computes matches the workers' own count.
# Loopback only.
#
# Usage: e2e_prometheus.sh PATH/TO/zel-stats-demo PATH/TO/zel-e2e-exporter
set -uo pipefail

demo_bin=${1:?usage: $0 PATH/TO/zel-stats-demo PATH/TO/zel-e2e-exporter}
exporter_bin=${2:?usage: $0 PATH/TO/zel-stats-demo PATH/TO/zel-e2e-exporter}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
# shellcheck source=scripts/lib/prometheus.sh
. "$(dirname "$0")/../../scripts/lib/prometheus.sh"
# The kinds of bad metric, one exporter each (see e2e_exporter.cpp).
bad_kinds="name label utf8 le global twice overflow"
tmp=$(mktemp -d)
demo_pid=""
threads_pid=""
exporter_pids=()
prom_pid=""
prom=""
demo=""

log() { echo "e2e: $*"; }
zel_fail_name=e2e
zel_fail_logs "$tmp/prometheus.log" "$tmp/demo.err"

# Ends a process: TERM, a bounded wait, then KILL.
stop_pid() {
	local pid=$1
	[ -n "$pid" ] || return 0
	zel_stop_wait "$pid" TERM
	[ $? -eq 124 ] || return 0
	kill -KILL "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
}

cleanup() {
	stop_pid "$prom_pid"
	stop_pid "$demo_pid"
	stop_pid "$threads_pid"
	for pid in "${exporter_pids[@]}"; do stop_pid "$pid"; done
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for tool in prometheus promtool curl awk; do
	command -v "$tool" >/dev/null ||
		fail "$tool not found (scripts/install-deps.sh installs the test dependencies)"
done
[ -x "$demo_bin" ] || fail "demo not found at $demo_bin"
[ -x "$exporter_bin" ] || fail "exporter not found at $exporter_bin"

# Starts a program that listens on a free loopback port and prints the
# address; sets $started_pid and $started_addr from its "listening on" line.
start_listener() {
	local name=$1
	shift
	"$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
	started_pid=$!
	started_addr=$(zel_await_address "$tmp/$name.out" "$started_pid") ||
		fail "$name did not report its address: $(cat "$tmp/$name.err")"
}

start_demo() {
	local name=$1
	shift
	start_listener "$name" "$demo_bin" --listen 127.0.0.1:0 "$@"
}

start_demo demo --label e2e_group=e2e
demo_pid=$started_pid
demo=$started_addr
start_demo demo-threads --threads 4 --label e2e_group=threads
threads_pid=$started_pid
threads_demo=$started_addr

bad_targets=""
for kind in $bad_kinds; do
	start_listener "bad-$kind" "$exporter_bin" "$kind"
	exporter_pids+=("$started_pid")
	bad_targets+="      - targets: ['$started_addr']
        labels: { kind: '$kind' }
"
done

cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: demo
    static_configs:
      - targets: ['$demo']
  - job_name: demo_threads
    static_configs:
      - targets: ['$threads_demo']
  - job_name: bad
    static_configs:
$bad_targets
EOF

zel_prometheus_run "$tmp/prometheus.yml" "$tmp" &
prom_pid=$!
prom=$(zel_await_prometheus "$tmp" "$prom_pid") || fail "prometheus did not start"
log "demo on $demo (pid $demo_pid), Prometheus on $prom"

value_of() { zel_prom_value "$prom" "$1"; }
scrape_demo() { curl -sf --max-time 5 "http://$demo/metrics"; }

# Wait (bounded) until every target is up.
ntargets=$((2 + $(echo "$bad_kinds" | wc -w)))
up=0
for _ in $(seq 60); do
	targets=$(zel_prom_api "$prom" targets 2>/dev/null || true)
	up=$(printf '%s' "$targets" | grep -o '"health":"up"' | wc -l)
	[ "$up" -eq "$ntargets" ] && break
	kill -0 "$prom_pid" 2>/dev/null || fail "prometheus exited"
	sleep 0.5
done
if [ "$up" -ne "$ntargets" ]; then
	last_error=$(printf '%s' "$targets" | grep -o '"lastError":"[^"]*"' | sort -u | tr '\n' ' ')
	fail "$up of $ntargets targets up after 30 s (${last_error:-no lastError})"
fi
log "$ntargets targets up"

# A busy period: the demo's workload runs; several scrapes reach storage.
sleep 6

# Counter: the stored total lies between two direct reads around the query.
before=$(scrape_demo | awk '/^demo_requests_total\{/ { s += $NF } END { print s + 0 }')
sleep 2.5 # a scrape starts after the first read
stored=$(value_of 'sum(demo_requests_total{job="demo"})')
after=$(scrape_demo | awk '/^demo_requests_total\{/ { s += $NF } END { print s + 0 }')
[ -n "$stored" ] || fail "no demo_requests_total in Prometheus"
zel_holds "$stored > 0 && $before <= $stored && $stored <= $after" ||
	fail "sum(demo_requests_total) = $stored, not within the demo's [$before, $after]"
log "counter: $before <= $stored <= $after"

# Requests from worker threads: the rate of the library's counter and the
# rate of the workers' own count agree, and at each scrape the library has
# every request the workers had counted (a few more may have come between
# the collector's read and the scrape's).
sel='{job="demo_threads"}'
rate_lib=$(value_of "sum(rate(demo_requests_total${sel}[5s]))")
rate_own=$(value_of "sum(rate(demo_worker_requests_total${sel}[5s]))")
zel_holds "${rate_own:-0} > 0 && (${rate_lib:-0} - $rate_own) <= 0.05 * $rate_own && ($rate_own - ${rate_lib:-0}) <= 0.05 * $rate_own" ||
	fail "4 workers: rate(demo_requests_total) ${rate_lib:-none}, their own count's rate ${rate_own:-none}"
gap=$(value_of "sum(demo_requests_total$sel) - sum(demo_worker_requests_total$sel)")
zel_holds "${gap:--1} >= 0 && ${gap:--1} <= 20" ||
	fail "4 workers: the library's total less the workers' own count is '${gap:-none}'"
log "4 workers: rate $rate_lib/s, their own count's $rate_own/s, gap $gap"

# Labelled gauge, with the global label carried through.
for queue in ingest egress; do
	stored=$(value_of "demo_queue_capacity{queue=\"$queue\",e2e_group=\"e2e\"}")
	exposed=$(scrape_demo | grep "^demo_queue_capacity{" | grep "queue=\"$queue\"" |
		awk '{ print $NF }')
	{ [ -n "$stored" ] && [ -n "$exposed" ]; } || fail "demo_queue_capacity{queue=\"$queue\"} missing"
	zel_holds "$stored == $exposed" || fail "queue $queue: Prometheus has $stored, the demo $exposed"
done
depth=$(value_of 'count(demo_queue_depth{e2e_group="e2e"})')
[ "$depth" = "2" ] || fail "expected 2 demo_queue_depth series, got '${depth:-none}'"
log "labelled gauges match"

# Histogram: the median of the last 30 s against the one the demo's
# cumulative buckets give by the same interpolation.
stored=$(value_of 'histogram_quantile(0.5, rate(demo_request_duration_seconds_bucket{job="demo"}[30s]))')
expected=$(scrape_demo | awk '
	/^demo_request_duration_seconds_bucket\{/ {
		match($0, /le="[^"]*"/); le = substr($0, RSTART + 4, RLENGTH - 5)
		n++; bound[n] = le; cum[n] = $NF
	}
	END {
		rank = 0.5 * cum[n]
		for (i = 1; i <= n && cum[i] < rank; i++) ;
		if (bound[i] == "+Inf") { print bound[i - 1]; exit }
		lower = i == 1 ? 0 : bound[i - 1]; prev = i == 1 ? 0 : cum[i - 1]
		print lower + (bound[i] - lower) * (rank - prev) / (cum[i] - prev)
	}')
{ [ -n "$stored" ] && [ "$stored" != "NaN" ]; } || fail "no histogram quantile in Prometheus ('$stored')"
zel_holds "$stored > 0 && ($stored - $expected) <= 0.2 * $expected && ($expected - $stored) <= 0.2 * $expected" ||
	fail "median latency: Prometheus $stored, the demo's buckets $expected"
log "histogram median: Prometheus $stored, demo $expected"

# One bad metric among a thousand good ones: the target stays up and every
# good series (e2e_good_i = i) is stored.
for kind in $bad_kinds; do
	sel="{__name__=~\"e2e_good_[0-9]+\",kind=\"$kind\"}"
	n=$(value_of "count($sel)")
	sum=$(value_of "sum($sel)")
	state=$(value_of "up{job=\"bad\",kind=\"$kind\"}")
	{ [ "$state" = "1" ] && [ "$n" = "1000" ] && [ "$sum" = "499500" ]; } ||
		fail "bad metric '$kind': up '${state:-none}', ${n:-no} good series stored, sum '${sum:-none}'"
done
# What the bad metrics left in storage: only the one with the invalid UTF-8
# value, under U+FFFD; the global label set after the metric it clashes
# with is on every good series.
n=$(value_of 'count({__name__=~"e2e_bad.*"})')
[ "$n" = "1" ] || fail "expected one bad metric stored (the UTF-8 one), got '${n:-none}'"
stored=$(value_of 'e2e_bad_total{method="caf\ufffd"}')
[ "$stored" = "1" ] || fail "the invalid UTF-8 label value did not arrive as U+FFFD ('${stored:-none}')"
n=$(value_of 'count({__name__=~"e2e_good_[0-9]+",kind="global",method="x"})')
[ "$n" = "1000" ] || fail "the global label set after the bad metric is on ${n:-no} good series"
log "one bad metric among 1000 good ones ($bad_kinds): all up, every good series stored"

# A capped metric past its limit: 3 children and the overflow series, whose
# sum is every update.
n=$(value_of 'count(e2e_paths_total{kind="overflow"})')
sum=$(value_of 'sum(e2e_paths_total{kind="overflow"})')
spilled=$(value_of 'e2e_paths_total{kind="overflow",path="",zel_overflow="true"}')
{ [ "$n" = "4" ] && [ "$sum" = "10" ] && [ "$spilled" = "7" ]; } ||
	fail "overflow series: ${n:-no} series, sum '${sum:-none}', overflow '${spilled:-none}' (want 4, 10, 7)"
log "the overflow series is stored: 4 series, sum 10, 7 in the overflow"

# The process's own figures, from the built-in sets.
cpu=$(value_of 'sum(process_cpu_seconds_total{job="demo"})')
zel_holds "${cpu:-0} > 0" || fail "process_cpu_seconds_total is '${cpu:-missing}'"
rss=$(value_of 'process_resident_memory_bytes{job="demo"}')
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$demo_pid/status")
zel_holds "${rss:-0} > 0 && ${rss:-0} < 4 * $rss_kb * 1024 && 4 * ${rss:-0} > $rss_kb * 1024" ||
	fail "process_resident_memory_bytes '${rss:-missing}' against VmRSS $rss_kb kB"
delay=$(value_of 'sum(process_cpu_delay_seconds_total{job="demo"})')
# Taskstats answers only a process with CAP_NET_ADMIN; refused, the demo
# says so once and its delay figures stay 0.
if grep -q 'netlink error while getting taskstats: 1$' "$tmp/demo.err"; then
	log "taskstats refused (no CAP_NET_ADMIN): the cpu delay is not checked"
else
	zel_holds "${delay:-0} > 0" || fail "process_cpu_delay_seconds_total is '${delay:-missing}' after a busy period"
fi
jobs=$(value_of 'zel_process_job_latency_seconds_count{job="demo"}')
zel_holds "${jobs:-0} > 0" || fail "zel_process_job_latency_seconds_count is '${jobs:-missing}'"
log "built-in: cpu ${cpu}s, rss ${rss}, cpu delay ${delay}s, job probes ${jobs}"

# promtool parses a scraped body of the demo and one of the overflow
# exporter; lint remarks are shown, parse errors fail.
scrape_demo >"$tmp/body.txt" || fail "direct scrape failed"
overflow_addr=$(printf '%s' "$bad_targets" | grep -B1 "kind: 'overflow'" | grep -o "'[^']*:[0-9]*'" | tr -d "'")
curl -sf --max-time 5 "http://$overflow_addr/metrics" >"$tmp/overflow.txt" ||
	fail "direct scrape of the overflow exporter failed"
grep -q 'zel_overflow="true"' "$tmp/overflow.txt" || fail "no overflow series in the exporter's text"
for body in "$tmp/body.txt" "$tmp/overflow.txt"; do
	promtool check metrics <"$body" >"$tmp/promtool.out" 2>&1
	rc=$?
	if [ $rc -eq 1 ] || grep -qiE "error while linting|parsing error" "$tmp/promtool.out"; then
		cat "$tmp/promtool.out" >&2
		fail "promtool check metrics reports a parse error in $(basename "$body") (exit $rc)"
	fi
done
[ -s "$tmp/promtool.out" ] && log "promtool remarks: $(tr '\n' ';' <"$tmp/promtool.out")"
log "promtool parsed $(wc -l <"$tmp/body.txt") lines"

# SIGTERM stops the demo cleanly, with exit status 0.
zel_stop_wait "$demo_pid" TERM
rc=$?
[ $rc -eq 124 ] && fail "the demo did not stop within 10 s of SIGTERM"
demo_pid=""
[ $rc -eq 0 ] || fail "the demo exited with status $rc after SIGTERM"
log "demo stopped cleanly"
log "PASS"
