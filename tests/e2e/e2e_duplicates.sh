#!/usr/bin/env bash
# End to end: metrics created twice (zel-e2e-exporter dup, beside its
# thousand good gauges) scraped by a real Prometheus in each format: the
# text format, OpenMetrics and protobuf (Prometheus with native histograms
# on asks for protobuf first). Every target must be up, every series the
# exporter shows stored, each family of several records stored once with
# the merged values, and what was created with another kind left out, with
# a log line naming it. Loopback only.
#
# Usage: e2e_duplicates.sh PATH/TO/zel-e2e-exporter
set -uo pipefail

exporter_bin=${1:?usage: $0 PATH/TO/zel-e2e-exporter}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
# shellcheck source=scripts/lib/prometheus.sh
. "$(dirname "$0")/../../scripts/lib/prometheus.sh"
formats="text openmetrics protobuf"
tmp=$(mktemp -d)
pids=()
prom_pid=""

log() { echo "e2e-duplicates: $*"; }
zel_fail_name=e2e-duplicates
zel_fail_logs "$tmp/prometheus.log" "$tmp/*.err"

stop_pid() {
	[ -n "$1" ] || return 0
	zel_stop_wait "$1" TERM
	[ $? -eq 124 ] || return 0
	kill -KILL "$1" 2>/dev/null
	wait "$1" 2>/dev/null
}
cleanup() {
	stop_pid "$prom_pid"
	for pid in "${pids[@]}"; do stop_pid "$pid"; done
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for tool in prometheus promtool curl awk; do
	command -v "$tool" >/dev/null ||
		fail "$tool not found (scripts/install-deps.sh installs the test dependencies)"
done
[ -x "$exporter_bin" ] || fail "exporter not found at $exporter_bin"

declare -A addr
targets=""
for fmt in $formats; do
	"$exporter_bin" dup "$fmt" >"$tmp/$fmt.out" 2>"$tmp/$fmt.err" &
	pids+=("$!")
	addr[$fmt]=$(zel_await_address "$tmp/$fmt.out" "$!") ||
		fail "the $fmt exporter did not report its address: $(cat "$tmp/$fmt.err")"
	targets+="      - targets: ['${addr[$fmt]}']
        labels: { fmt: '$fmt' }
"
done

cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: dup
    static_configs:
$targets
EOF
zel_prometheus_run "$tmp/prometheus.yml" "$tmp" --enable-feature=native-histograms &
prom_pid=$!
prom=$(zel_await_prometheus "$tmp" "$prom_pid") || fail "prometheus did not start"
log "Prometheus on $prom"
value_of() { zel_prom_value "$prom" "$1"; }

# Bounded: every target up, then a few more scrapes reach storage.
up=0
for _ in $(seq 60); do
	up=$(value_of 'count(up{job="dup"} == 1)')
	[ "${up:-0}" = "3" ] && break
	kill -0 "$prom_pid" 2>/dev/null || fail "prometheus exited"
	sleep 0.5
done
[ "${up:-0}" = "3" ] ||
	fail "${up:-no} of 3 targets up: $(zel_prom_api "$prom" targets | grep -o '"lastError":"[^"]*"' | sort -u)"
sleep 3

# The body as each target answers Prometheus (protobuf: the text instead).
accept_of() {
	case $1 in
	openmetrics) echo 'application/openmetrics-text; version=1.0.0' ;;
	*) echo 'text/plain; version=0.0.4' ;;
	esac
}
expect() { # fmt query want
	local got
	got=$(value_of "$2")
	[ "$got" = "$3" ] || fail "$1: $2 is '${got:-none}', want $3"
}

for fmt in $formats; do
	sel="fmt=\"$fmt\""
	body="$tmp/$fmt.body"
	curl -sf --max-time 5 -H "Accept: $(accept_of "$fmt")" "http://${addr[$fmt]}/metrics" >"$body" ||
		fail "$fmt: direct scrape failed"
	# The bodies a scraper reads: one HELP per name (promtool refuses a
	# second), lint remarks aside.
	promtool check metrics <"$body" >"$tmp/promtool.out" 2>&1
	rc=$?
	if [ $rc -eq 1 ] || grep -qiE "error while linting|parsing error" "$tmp/promtool.out"; then
		cat "$tmp/promtool.out" >&2
		fail "$fmt: promtool check metrics refuses the body (exit $rc)"
	fi
	helps=$(grep -c '^# HELP ' "$body")
	names=$(grep '^# HELP ' "$body" | awk '{ print $3 }' | sort -u | wc -l)
	[ "$helps" = "$names" ] || fail "$fmt: $helps HELP lines for $names names"

	expect "$fmt" "up{$sel}" 1
	expect "$fmt" "count({__name__=~\"e2e_good_[0-9]+\",$sel})" 1000
	expect "$fmt" "sum({__name__=~\"e2e_good_[0-9]+\",$sel})" 499500
	# one family of several records each: the merged values
	expect "$fmt" "e2e_dup_total{method=\"GET\",$sel}" 111
	expect "$fmt" "e2e_dup_total{method=\"PUT\",$sel}" 4
	expect "$fmt" "count(e2e_dup_total{$sel})" 2
	expect "$fmt" "e2e_dup_plain_total{$sel}" 5
	expect "$fmt" "e2e_dup_depth{$sel}" 7
	expect "$fmt" "sum(e2e_dup_zoned_total{$sel})" 3
	expect "$fmt" "count(e2e_dup_zoned_total{$sel})" 2
	expect "$fmt" "e2e_dup_seconds_count{$sel}" 4
	expect "$fmt" "e2e_dup_seconds_sum{$sel}" 5.5
	expect "$fmt" "count(e2e_dup_seconds_bucket{$sel})" 3
	expect "$fmt" "e2e_dup_freed_total{$sel}" 5
	native_lines=$(grep -c '^e2e_dup_native_seconds_' "$body")
	if [ "$fmt" = protobuf ]; then
		expect "$fmt" "histogram_count(e2e_dup_native_seconds{$sel})" 4
		expect "$fmt" "histogram_sum(e2e_dup_native_seconds{$sel})" 6.75
	else
		expect "$fmt" "e2e_dup_native_seconds_count{$sel}" 4
		expect "$fmt" "e2e_dup_native_seconds_sum{$sel}" 6.75
	fi
	# every series stored: the samples of the body (the native histogram one
	# series in protobuf), and as many as Prometheus scraped
	samples=$(grep -vc '^#' "$body")
	[ "$fmt" = protobuf ] && samples=$((samples - native_lines + 1))
	expect "$fmt" "count({$sel,__name__!~\"up|scrape_.*\"})" "$samples"
	expect "$fmt" "scrape_samples_scraped{$sel}" "$samples"
	# what another kind made under these names (value 1000) is nowhere
	expect "$fmt" "count({$sel,__name__=~\"e2e_dup_total|e2e_dup_seconds_count\"} >= 1000)" ""
	log "$fmt: up, $samples series stored, one family per name, merged values"
done

# The exporter's log names what it left out and why.
for want in 'metric "e2e_dup_total" created again with another type' \
	'metric "e2e_dup_total" created again with another help text' \
	'metric "e2e_dup_total" created again with other label names (method,code vs method' \
	'metric "e2e_dup_seconds" created again with other buckets (1,2,3 vs 1,2' \
	'metric "e2e_dup_native_seconds" created again with other buckets' \
	'metric "e2e_dup_seconds_count" created with a sample name of histogram "e2e_dup_seconds"'; do
	grep -qF "$want" "$tmp/text.err" || fail "no log line '$want': $(cat "$tmp/text.err")"
done
n=$(grep -c 'created again with another type' "$tmp/text.err")
[ "$n" = "2" ] || fail "$n log lines of another type, want 2 (one made on a worker thread)"
log "the log names each metric left out"
log "PASS"
