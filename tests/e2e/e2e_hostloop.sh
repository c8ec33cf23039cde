#!/usr/bin/env bash
# End to end: a host-loop example (its own event loop, the runtime's
# descriptor in its set) keeps answering its echo clients while it is
# scraped, counts every echoed line, stays off the CPU while idle, and its
# timers keep firing (the built-in set's job-latency probe, every 100 ms,
# keeps observing). Loopback only, free ports.
#
# Usage: e2e_hostloop.sh PATH/TO/host-epoll|host-libuv
set -uo pipefail

bin=${1:?usage: $0 PATH/TO/host-example}
name=$(basename "$bin")
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib/exporter.sh"
tmp=$(mktemp -d)
pid=""
scraper_pid=""

log() { echo "$name: $*"; }
zel_fail_name="$name"
zel_fail_logs "$tmp/err"
cleanup() {
	[ -n "$scraper_pid" ] && kill "$scraper_pid" 2>/dev/null
	if [ -n "$pid" ]; then
		kill -KILL "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
	fi
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

command -v curl >/dev/null || fail "curl not found (scripts/install-deps.sh installs it)"
[ -x "$bin" ] || fail "no program at $bin"

"$bin" --listen 127.0.0.1:0 --echo 127.0.0.1:0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
metrics=$(zel_await_address "$tmp/out" "$pid") || fail "did not report its endpoint's address"
echo_addr=$(zel_await_line "$tmp/out" "$pid" 'echo on ') || fail "did not report its echo address"
log "metrics on $metrics, echo on $echo_addr (pid $pid)"

# Bad input: an address that does not parse (status 2), an echo port in use
# (status 1); each with a message.
"$bin" --listen not-an-address >/dev/null 2>"$tmp/bad.err"
rc=$?
{ [ $rc -eq 2 ] && grep -q "cannot parse the --listen address" "$tmp/bad.err"; } ||
	fail "a bad address: status $rc, '$(cat "$tmp/bad.err")'"
timeout 10 "$bin" --listen 127.0.0.1:0 --echo "$echo_addr" >/dev/null 2>"$tmp/busy.err"
rc=$?
{ [ $rc -eq 1 ] && grep -qi "address already in use" "$tmp/busy.err"; } ||
	fail "an echo port in use: status $rc, '$(cat "$tmp/busy.err")'"

scrape() { curl -sf --max-time 5 "http://$metrics/metrics"; }
# The value of an unlabelled sample in a scrape, "missing" when absent.
sample() { awk -v n="$1" '$1 == n || $1 == n "{}" { v = $2 } END { print v == "" ? "missing" : v }'; }
# utime + stime in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

exec 3<>"/dev/tcp/${echo_addr%:*}/${echo_addr##*:}" || fail "cannot connect to the echo service"
round_trip() {
	local line
	printf 'line %s\n' "$1" >&3
	read -r -t 5 line <&3 || fail "no echo for line $1"
	[ "$line" = "line $1" ] || fail "echoed '$line' for 'line $1'"
}

round_trip 0
body=$(scrape) || fail "first scrape failed"
requests0=$(sample host_echo_requests_total <<<"$body")
jobs0=$(sample zel_process_job_latency_seconds_count <<<"$body")
[ "$requests0" = 1 ] || fail "host_echo_requests_total is $requests0 after one line"
[ "$(sample host_echo_connections <<<"$body")" = 1 ] || fail "host_echo_connections is not 1"

# Scrapes in the background while the echo service keeps answering.
(
	for i in $(seq 20); do
		scrape >"$tmp/scrape.$i" || { echo "scrape $i failed" >"$tmp/scrape.failed"; exit 1; }
		sleep 0.05
	done
) &
scraper_pid=$!
lines=200
for i in $(seq "$lines"); do
	round_trip "$i"
done
wait "$scraper_pid" || fail "$(cat "$tmp/scrape.failed" 2>/dev/null || echo "a scrape failed")"
scraper_pid=""
for i in $(seq 20); do
	grep -q '^host_echo_requests_total' "$tmp/scrape.$i" || fail "scrape $i has no request count"
done
body=$(scrape) || fail "scrape after the echo traffic failed"
requests1=$(sample host_echo_requests_total <<<"$body")
jobs1=$(sample zel_process_job_latency_seconds_count <<<"$body")
[ "$requests1" = $((requests0 + lines)) ] ||
	fail "host_echo_requests_total is $requests1 after $((lines + 1)) lines"
log "20 scrapes during $lines echo round trips; requests $requests1, job probes $jobs0 -> $jobs1"

# Idle for 2 s with the connection open: only the 100 ms probe runs. A
# descriptor left readable would spin the host loop at a full core.
tck=$(getconf CLK_TCK)
t0=$(cpu_ticks)
sleep 2
t1=$(cpu_ticks)
idle=$((t1 - t0))
[ "$idle" -le $((tck / 5)) ] || fail "$idle CPU ticks (of $tck per second) in 2 s of idling"
body=$(scrape) || fail "scrape after idling failed"
jobs2=$(sample zel_process_job_latency_seconds_count <<<"$body")
# About 20 probes in 2 s; late ones under load still count.
{ [ "$jobs1" != missing ] && [ "$jobs2" != missing ] && [ "$jobs2" -ge $((jobs1 + 5)) ]; } ||
	fail "job-latency probe count went from $jobs1 to $jobs2 over 2 s"
log "idle: $idle CPU ticks in 2 s; job probes $jobs1 -> $jobs2"

round_trip last
exec 3>&-
for _ in $(seq 50); do
	[ "$(scrape | sample host_echo_connections)" = 0 ] && break
	sleep 0.1
done
[ "$(scrape | sample host_echo_connections)" = 0 ] || fail "the closed connection is still counted"

# SIGTERM ends the host loop; the program shuts the runtime down, status 0.
zel_stop_wait "$pid" TERM
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit status $rc after SIGTERM (124: still running after 10 s)"
log "PASS"
