#!/usr/bin/env bash
# The README's C example: the README shows examples/minimal-app.c as it is;
# the program serves a scrape on loopback and ends cleanly on SIGTERM and on
# SIGINT; a bad address and a port in use end it with a message.
#
# usage: example_minimal_app.sh PATH/TO/minimal-app
set -uo pipefail
app=${1:?usage: $0 PATH/TO/minimal-app}
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib/exporter.sh"
tmp=$(mktemp -d)
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
	rm -rf "$tmp"
}
trap cleanup EXIT
zel_fail_name=minimal-app

# The C block of the README is the file, line for line.
awk '/^```c$/ { on = 1; next } /^```/ { on = 0 } on' "$src/README.md" >"$tmp/readme.c"
diff -u "$src/examples/minimal-app.c" "$tmp/readme.c" >"$tmp/readme.diff" ||
	{ cat "$tmp/readme.diff" >&2; fail "the README's C example differs from examples/minimal-app.c"; }

# Starts the app on a free port; sets $pid and $addr.
start() { # name
	"$app" 127.0.0.1:0 >"$tmp/$1.out" 2>"$tmp/$1.err" &
	pid=$!
	pids+=("$pid")
	addr=$(zel_await_address "$tmp/$1.out" "$pid") ||
		fail "$1: no address reported: $(cat "$tmp/$1.err")"
}

for sig in TERM INT; do
	start "$sig"
	body=$(curl -sf --max-time 5 "http://$addr/metrics") || fail "$sig: no answer from $addr"
	grep -qE '^http_requests_total\{method="GET",code="200",?\} 1$' <<<"$body" ||
		fail "$sig: the request counter is not in the scrape"
	grep -qE '^process_cpu_seconds_total\{mode="user",?\} ' <<<"$body" ||
		fail "$sig: the process metrics are not in the scrape"

	if [ "$sig" = TERM ]; then
		# A second instance on the same port: refused, with a message.
		"$app" "$addr" >"$tmp/busy.out" 2>"$tmp/busy.err"
		rc=$?
		{ [ $rc -eq 1 ] && grep -q "^cannot listen on $addr: " "$tmp/busy.err"; } ||
			fail "a port in use: exit $rc, '$(cat "$tmp/busy.err")'"
	fi

	zel_stop_wait "$pid" "$sig"
	rc=$?
	[ $rc -eq 0 ] || fail "SIG$sig: exit status $rc, 124: still running (stderr: $(cat "$tmp/$sig.err"))"
	echo "ok: SIG$sig after a scrape of $addr: clean exit"
done

"$app" not-an-address >/dev/null 2>"$tmp/bad.err"
rc=$?
{ [ $rc -eq 2 ] && grep -q "^cannot parse address 'not-an-address'" "$tmp/bad.err"; } ||
	fail "a bad address: exit $rc, '$(cat "$tmp/bad.err")'"
echo "minimal-app: PASS"
