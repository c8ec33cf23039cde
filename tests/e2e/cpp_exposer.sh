#!/usr/bin/env bash
# The C++ exposer example: started on a free loopback port with 4 workers of
# 50000 jobs each; once it says the jobs are done, one scrape counts every
# job (by kind and in the histogram) and has the built-in set, and a real
# Prometheus scraping it every second stores those same counts; then SIGTERM
# ends it with status 0 within 5 s, with nothing on standard error.
#
# The families end on the main thread while the exposer's thread owns the
# registry: the owner carries those frees out, and nothing is reported.
#
# Usage: cpp_exposer.sh PATH/TO/cpp-exposer
set -uo pipefail

app_bin=${1:?usage: $0 PATH/TO/cpp-exposer}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
# shellcheck source=scripts/lib/prometheus.sh
. "$(dirname "$0")/../../scripts/lib/prometheus.sh"
tmp=$(mktemp -d)
pid=""
prom_pid=""

zel_fail_name=cpp-exposer
zel_fail_logs "$tmp/err"
cleanup() {
	[ -n "$prom_pid" ] && kill -KILL "$prom_pid" 2>/dev/null && wait "$prom_pid" 2>/dev/null
	[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

threads=4
jobs=50000
"$app_bin" --listen 127.0.0.1:0 --threads "$threads" --jobs "$jobs" >"$tmp/out" 2>"$tmp/err" &
pid=$!
addr=$(zel_await_address "$tmp/out" "$pid") || fail "no 'listening on' line (or exited before listening)"
done_count=$(zel_await_line "$tmp/out" "$pid" 'jobs done ' 300) || fail "no 'jobs done' line"
[ "$done_count" -eq $((threads * jobs)) ] || fail "jobs done $done_count"

curl -sS --max-time 10 "http://$addr/metrics" >"$tmp/scrape" || fail "scrape failed"
by_kind=$(awk '/^jobs_total\{kind="(resize|encode|upload)",\} / { s += $2 } END { print s + 0 }' "$tmp/scrape")
[ "$by_kind" -eq $((threads * jobs)) ] ||
	fail "jobs_total sums to $by_kind: $(grep '^jobs_total' "$tmp/scrape")"
grep -qxF "job_duration_seconds_count{} $((threads * jobs))" "$tmp/scrape" ||
	fail "histogram count: $(grep '^job_duration_seconds_count' "$tmp/scrape")"
grep -qxF '# TYPE process_cpu_seconds_total counter' "$tmp/scrape" || fail "no built-in set"

# The same counts as a real Prometheus stores them (bounded waits).
command -v prometheus >/dev/null ||
	fail "prometheus not found (scripts/install-deps.sh installs the test dependencies)"
cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: exposer
    static_configs:
      - targets: ['$addr']
EOF
zel_prometheus_run "$tmp/prometheus.yml" "$tmp" &
prom_pid=$!
prom=$(zel_await_prometheus "$tmp" "$prom_pid") || fail "prometheus did not start"
stored=""
for _ in $(seq 60); do
	stored=$(zel_prom_value "$prom" 'sum(jobs_total{job="exposer"})')
	[ "${stored:-0}" = "$((threads * jobs))" ] && break
	sleep 0.5
done
[ "${stored:-0}" = "$((threads * jobs))" ] || fail "Prometheus stored ${stored:-no} jobs"
count=$(zel_prom_value "$prom" 'job_duration_seconds_count{job="exposer"}')
[ "$count" = "$((threads * jobs))" ] || fail "Prometheus stored a histogram count of ${count:-none}"
kill -TERM "$prom_pid" 2>/dev/null
wait "$prom_pid" 2>/dev/null
prom_pid=""

zel_stop_wait "$pid" TERM 50
rc=$?
[ "$rc" -eq 124 ] && fail "still running 5 s after SIGTERM"
pid=""
[ "$rc" -eq 0 ] || fail "exit status $rc"
# The sanitizer build warns once about coroutine stacks; nothing else may appear.
grep -v "ASan doesn't fully support makecontext/swapcontext" "$tmp/err" | grep -q . &&
	fail "wrote to standard error"
echo "cpp-exposer: ok ($addr)"
