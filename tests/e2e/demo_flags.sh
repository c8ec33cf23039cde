#!/usr/bin/env bash
# The demo refuses --label flags that would make its text invalid, and
# --busy-us and --threads values out of range: each gets one line on standard error that
# names the flag, and exit status 2, before anything listens. A good flag
# still starts the exporter.
#
# Usage: demo_flags.sh PATH/TO/zel-stats-demo
set -uo pipefail
demo_bin=${1:?usage: $0 PATH/TO/zel-stats-demo}
# shellcheck source=scripts/lib/exporter.sh
. "$(dirname "$0")/../../scripts/lib/exporter.sh"
tmp=$(mktemp -d)
pid=""
cleanup() {
	[ -z "$pid" ] || { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
	rm -rf "$tmp"
}
trap cleanup EXIT
zel_fail_name=demo_flags

# flags | text the error line must hold
while IFS='|' read -r flags reason; do
	# shellcheck disable=SC2086 # the flags are split on purpose
	timeout 20 "$demo_bin" --listen 127.0.0.1:0 $flags >"$tmp/out" 2>"$tmp/err"
	rc=$?
	lines=$(wc -l <"$tmp/err")
	{ [ $rc -eq 2 ] && [ "$lines" -eq 1 ] && grep -qF -- "$reason" "$tmp/err"; } ||
		fail "'$flags': status $rc, $lines error lines: $(cat "$tmp/err")"
	[ -s "$tmp/out" ] && fail "'$flags' printed on standard output: $(cat "$tmp/out")"
done <<LIST
--label 1bad=x|'1bad' is not a label name
--label a-b=x|'a-b' is not a label name
--label __name__=x|'__name__' is not a label name
--label =x|--label wants NAME=VALUE
--label a=1 --label b=2 --label a=3|'a' is given twice
--label method=x|'method' is already a label of the metric demo_requests_total
--label queue=x|'queue' is already a label of the metric demo_queue_depth
--label le=x|'le' is already a label of the metric demo_request_duration_seconds
--label ok=1 --label type=x|'type' is already a label of the metric process_page_faults_total
--label v=caf$(printf '\303')|'v' has a value that is not valid UTF-8
--busy-us -1|--busy-us wants 0 to 20000, got '-1'
--busy-us 20001|--busy-us wants 0 to 20000, got '20001'
--busy-us 1e3|--busy-us wants 0 to 20000, got '1e3'
--busy-us x|--busy-us wants 0 to 20000, got 'x'
--busy-us|--busy-us needs a value
--threads 65|--threads wants 0 to 64, got '65'
--threads -1|--threads wants 0 to 64, got '-1'
--threads|--threads needs a value
LIST

# Valid UTF-8 and a name of the rules start the exporter.
"$demo_bin" --listen 127.0.0.1:0 --label "_zone=caf$(printf '\303\251')" >"$tmp/out" 2>"$tmp/err" &
pid=$!
addr=$(zel_await_address "$tmp/out" "$pid") || fail "a good --label did not start the demo: $(cat "$tmp/err")"
body=$(curl -sf --max-time 5 "http://$addr/metrics") || fail "no answer from $addr"
# (the capacity gauge has its children from the start; requests come later)
grep -q "^demo_queue_capacity{_zone=\"caf$(printf '\303\251')\",queue=" <<<"$body" ||
	fail "the global label is not on the demo's samples"
rc=0
zel_stop_wait "$pid" TERM || rc=$?
pid=""
[ $rc -eq 0 ] || fail "the demo did not stop cleanly (status $rc)"
echo "demo_flags: ok"
