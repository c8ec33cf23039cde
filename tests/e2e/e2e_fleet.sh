#!/usr/bin/env bash
# End to end: scripts/fleet.sh with N demos (50 by default), one Prometheus
# scraping them through file_sd and a second one federating from it, checked
# through both servers' query APIs; then the ways the fleet stops: Ctrl-C
# to the whole process group, SIGTERM to the script, and one of its
# processes dying. Every process the fleet started must be gone afterwards.
# Loopback only; every wait is bounded, and a watchdog ends the test (and
# so the fleet) well before CTest's time-out.
#
# With --remote-write, instead: the fleet with its scraper remote-writing
# to a third Prometheus, which must hold the same series and as many
# samples of them over a window as the scraper, native histograms stored as
# native.
#
# Usage: e2e_fleet.sh PATH/TO/zel-stats-demo|--build [N] [--remote-write]
#   --build: fleet.sh as the README gives it, building the demo itself (for
#            a clean clone; the first start then waits for the build)
set -uo pipefail

demo_bin=${1:?usage: $0 PATH/TO/zel-stats-demo|--build [N]}
n=${2:-50}
mode=${3:-}
demo_flag=(--demo "$demo_bin")
build_time=0
if [ "$demo_bin" = --build ]; then
	demo_flag=()
	build_time=900
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib/exporter.sh"
. "$src/scripts/lib/prometheus.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zel-e2e-fleet.XXXXXX")
fleet_pid=""
watchdog=""

# Series of the demo's own metrics per process: demo_requests_total for
# 3 methods x 3 codes, demo_worker_requests_total, the latency histogram's
# 12 bounds + Inf + sum + count, and the two queue gauges for 2 queues each.
# The native histogram's classic buckets (as many as are populated) are not
# counted.
demo_series=$((9 + 1 + 15 + 2 + 2))
demo_fixed='__name__=~"demo_.*",__name__!~"demo_request_duration_native_seconds.*"'

log() { echo "e2e-fleet: $*"; }
zel_fail_name=e2e-fleet
zel_fail_logs "$tmp/fleet.log" "$tmp/run/*/prometheus.log"

# Ends the fleet's whole process group, should the script not have done so.
kill_fleet() {
	[ -n "$fleet_pid" ] || return 0
	kill -TERM -- "-$fleet_pid" 2>/dev/null
	for _ in $(seq 50); do
		kill -0 -- "-$fleet_pid" 2>/dev/null || break
		sleep 0.1
	done
	kill -KILL -- "-$fleet_pid" 2>/dev/null
	wait "$fleet_pid" 2>/dev/null
	fleet_pid=""
}
cleanup() {
	kill_fleet
	[ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'fail "interrupted (or out of time)"' INT TERM
( sleep $((240 + build_time)); kill -TERM $$ ) >/dev/null 2>&1 &
watchdog=$!

for tool in prometheus curl awk perl; do
	command -v "$tool" >/dev/null ||
		fail "$tool not found (scripts/install-deps.sh installs the test dependencies)"
done
[ "$build_time" -gt 0 ] || [ -x "$demo_bin" ] || fail "demo not found at $demo_bin"

# Runs "$@" every 0.5 s until it succeeds, for at most SECONDS; fails with
# WHAT otherwise (and what the command last saw, in $seen), or when the
# fleet ends meanwhile.
seen=""
await() { # seconds what command...
	local until=$((SECONDS + $1)) what=$2
	shift 2
	seen=""
	until "$@"; do
		[ $SECONDS -lt $until ] || fail "$what (not within ${until}s of the test; last seen: ${seen:-nothing})"
		kill -0 "$fleet_pid" 2>/dev/null || fail "$what: fleet.sh ended"
		sleep 0.5
	done
}

# Starts fleet.sh with N demos in a process group of its own, SIGINT at its
# default as in a terminal's foreground job (a background job of a script
# starts with it ignored), and waits until it is up; sets $fleet_pid and
# loads its fleet.env ($scraper, $federation, $pids).
start_fleet() { # n [fleet flags]
	local count=$1
	shift
	rm -rf "$tmp/run"
	perl -e 'use POSIX; POSIX::setsid() or POSIX::setpgid(0, 0) or die "setpgid: $!";
		$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' -- \
		bash "$src/scripts/fleet.sh" "$count" "${demo_flag[@]}" --dir "$tmp/run" "$@" \
		>"$tmp/fleet.log" 2>&1 &
	fleet_pid=$!
	await $((120 + build_time)) "fleet.sh with $count demos did not come up" test -s "$tmp/run/fleet.env"
	build_time=0 # built once
	pids="" scraper="" federation="" receiver="" # set by fleet.env
	# shellcheck source=/dev/null # written by fleet.sh
	. "$tmp/run/fleet.env"
}

# Waits (bounded) for fleet.sh to end after a stop; fails unless it ends
# with STATUS and every process it started is gone.
expect_stopped() { # status how
	local want=$1 how=$2 rc pid
	zel_await_end "$fleet_pid" 300
	rc=$?
	[ "$rc" -eq 124 ] && fail "fleet.sh still runs 30 s after $how"
	for pid in $pids; do
		kill -0 "$pid" 2>/dev/null && fail "process $pid still runs after $how"
	done
	kill -0 -- "-$fleet_pid" 2>/dev/null && fail "a process of the fleet's group still runs after $how"
	fleet_pid=""
	[ "$rc" -eq "$want" ] || fail "fleet.sh ended with status $rc after $how, not $want"
	log "$how: fleet.sh ended with status $rc, every process gone"
}

# Whether the instant QUERY on server ADDR gives VALUE.
gives() { # addr query value
	seen=$(zel_prom_value "$1" "$2")
	[ "$seen" = "$3" ]
}
# Whether QUERY, evaluated on both servers at one moment shortly before
# now, gives numbers above 0 that agree within 10 %; sets $on_scraper and
# $on_federation. The federated samples keep the scraper's timestamps, so
# both evaluate the same data once the federation has caught up.
agree_on_both() { # query
	local at=$(($(date +%s) - 2))
	on_scraper=$(zel_prom_value "$scraper" "$1" --data-urlencode "time=$at")
	on_federation=$(zel_prom_value "$federation" "$1" --data-urlencode "time=$at")
	seen="scraper $on_scraper, federation $on_federation"
	[ -n "$on_scraper" ] && [ -n "$on_federation" ] &&
		zel_holds "$on_scraper > 0 && $on_federation > 0.9 * $on_scraper && $on_scraper > 0.9 * $on_federation"
}

# Bad command lines are refused before anything starts.
bash "$src/scripts/fleet.sh" --help | grep -q '^usage: ' || fail "fleet.sh --help shows no usage"
for args in "0" "x" "1001" "2 --bogus" "2 --interval 0"; do
	# shellcheck disable=SC2086
	bash "$src/scripts/fleet.sh" $args >/dev/null 2>&1
	rc=$?
	[ $rc -eq 2 ] || fail "fleet.sh $args: status $rc, not 2"
done
log "bad command lines refused"

mode_flag=()
[ -z "$mode" ] || mode_flag=("$mode")
start_fleet "$n" --interval 1 "${mode_flag[@]}" -- --busy-us 0
log "$n demos; scraper $scraper, federation $federation"

await 60 "not all $n targets up" gives "$scraper" 'count(up{job="fleet"} == 1)' "$n"
log "all $n targets up"

# Whether QUERY gives the same number above 0 on the scraper and the
# receiver, evaluated at one moment AGO seconds back (the receiver lags by
# a batch); sets $on_scraper and $on_receiver.
same_on_receiver() { # ago query
	local at=$(($(date +%s) - $1))
	on_scraper=$(zel_prom_value "$scraper" "$2" --data-urlencode "time=$at")
	on_receiver=$(zel_prom_value "$receiver" "$2" --data-urlencode "time=$at")
	seen="scraper $on_scraper, receiver $on_receiver"
	[ -n "$on_scraper" ] && [ "$on_scraper" = "$on_receiver" ] && zel_holds "$on_scraper > 0"
}
# Whether the scraper has a full 20 s window ending 5 s back: about 20
# scrapes of each target.
full_window() {
	seen=$(zel_prom_value "$scraper" 'sum(count_over_time(up{job="fleet"}[20s]))' \
		--data-urlencode "time=$(($(date +%s) - 5))")
	zel_holds "${seen:-0} >= $n * 19"
}
if [ "$mode" = --remote-write ]; then
	[ -n "$receiver" ] || fail "fleet.sh --remote-write names no receiver"
	await 60 "the scraper has no full 20 s window" full_window
	await 60 "the receiver lacks some series" same_on_receiver 3 'count({job="fleet"})'
	log "remote write: $on_receiver series on both"
	# Samples over 20 s that ended 5 s ago, per metric (count_over_time
	# drops the name, so one query over several names would clash).
	for name in demo_requests_total demo_request_duration_seconds_bucket demo_queue_depth \
		process_cpu_seconds_total up; do
		window="sum(count_over_time($name{job=\"fleet\"}[20s]))"
		await 60 "the servers hold different samples of $name over a window" \
			same_on_receiver 5 "$window"
		log "remote write: $on_receiver samples of $name in a 20 s window on both"
	done
	answer=$(zel_prom_api "$receiver" query --data-urlencode 'query=demo_request_duration_native_seconds')
	printf '%s' "$answer" | grep -q '"histogram":\[' ||
		fail "the receiver does not hold the native histogram as native: $answer"
	n_native=$(printf '%s' "$answer" | grep -o '"histogram":\[' | wc -l)
	[ "$n_native" -eq "$n" ] || fail "the receiver holds $n_native native histograms, not $n"
	log "remote write: $n native histograms stored as native"
	kill -INT -- "-$fleet_pid"
	expect_stopped 0 "SIGINT to the process group"
	log "PASS"
	exit 0
fi

# Each process: its own instance_name and the demo's series in full.
q="count(count by (instance_name) ({job=\"fleet\",$demo_fixed}) == $demo_series)"
await 60 "not every target has its $demo_series demo series" gives "$scraper" "$q" "$n"
# Each process: the same number of series in every scrape, the number a
# direct scrape of one of them finds.
first=$(sed -n 's/.*"targets": \["\([^"]*\)".*/\1/p' "$tmp/run/targets.json")
same_size() {
	local direct lo hi
	direct=$(curl -sf --max-time 5 "http://$first/metrics" | grep -cv '^#')
	lo=$(zel_prom_value "$scraper" 'min(scrape_samples_scraped{job="fleet"})')
	hi=$(zel_prom_value "$scraper" 'max(scrape_samples_scraped{job="fleet"})')
	seen="direct $direct, Prometheus $lo to $hi"
	[ "$lo" = "$direct" ] && [ "$hi" = "$direct" ]
}
await 30 "the targets' scrapes differ in size from a direct scrape" same_size
log "per target: $demo_series demo series, $(zel_prom_value "$scraper" 'max(scrape_samples_scraped)') samples a scrape"

# The fleet's request rate, from the scraper and from the federated copy;
# at most 5 requests a 20 ms tick in each demo.
rate='sum(rate(demo_requests_total[30s]))'
await 60 "the servers disagree on $rate" agree_on_both "$rate"
zel_holds "$on_scraper <= $n * 250" || fail "$rate is $on_scraper, above $n x 250"
log "$rate: scraper $on_scraper, federation $on_federation"

# The federating server holds every target's series.
await 30 "the federation lacks some targets" gives "$federation" \
	'count(count by (instance_name) (demo_requests_total))' "$n"
await 30 "the federation lacks some series" gives "$federation" \
	"count({$demo_fixed})" "$((n * demo_series))"
log "federation: $((n * demo_series)) series of $n targets"

last=$(zel_prom_value "$scraper" 'max(scrape_duration_seconds{job="fleet"})')
worst=$(zel_prom_value "$scraper" 'max(max_over_time(scrape_duration_seconds{job="fleet"}[5m]))')
fed=$(zel_prom_value "$federation" 'max_over_time(scrape_duration_seconds{job="federate"}[5m])')
log "scrape durations: last scrape max over targets ${last}s, worst so far ${worst}s; federation scrape worst ${fed}s"

# Ctrl-C in a terminal: SIGINT to the whole foreground process group.
kill -INT -- "-$fleet_pid"
expect_stopped 0 "SIGINT to the process group"

# SIGTERM to the script alone: it stops what it started.
start_fleet 2 --interval 1
kill -TERM "$fleet_pid"
expect_stopped 0 "SIGTERM to fleet.sh"

# A process of the fleet dies: the script stops the rest and fails.
start_fleet 2 --interval 1
kill -KILL "${pids%% *}"
expect_stopped 1 "a demo killed"
log "PASS"
