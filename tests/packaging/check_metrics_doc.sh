#!/usr/bin/env bash
# docs/metrics.md against a real scrape of the demo: every metric the demo
# exposes has its row with the right type, every row names a metric the demo
# exposes (but for those marked "Only where"), and every allocation site tag
# in the scrape is in the table of `loc` values.
#
# usage: check_metrics_doc.sh PATH/TO/zel-stats-demo
set -uo pipefail
demo=${1:?usage: $0 PATH/TO/zel-stats-demo}
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib/exporter.sh"
doc=$src/docs/metrics.md
tmp=$(mktemp -d)
pid=""
cleanup() {
	[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT
zel_fail_name=check-metrics-doc

"$demo" --listen 127.0.0.1:0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
addr=$(zel_await_address "$tmp/out" "$pid") || fail "the demo did not start: $(cat "$tmp/err")"
# Two scrapes: the second one shows the sites of the first one's answer.
# The request counter has its first line after the first simulated
# request (20 ms after the start): wait for it, bounded.
zel_scrape_until "$addr" '^demo_requests_total{' >/dev/null ||
	fail "no answer from $addr, or no demo_requests_total within 5 s"
curl -sf --max-time 5 "http://$addr/metrics" >"$tmp/body" || fail "no answer from $addr"
zel_stop_wait "$pid" TERM
pid=""

status=0
# "name type" of every row of the doc's tables, and of the scrape.
# shellcheck disable=SC2016 # the backquotes are the doc's, not the shell's
sed -nE 's/^\| `([a-z_]+)` \| (counter|gauge|histogram) \|.*/\1 \2/p' "$doc" | sort -u >"$tmp/doc"
sed -nE 's/^# TYPE ([a-z_]+) ([a-z]+)$/\1 \2/p' "$tmp/body" | sort -u >"$tmp/scrape"
missing=$(comm -13 "$tmp/doc" "$tmp/scrape")
[ -z "$missing" ] || { echo "exposed by the demo, no such row in docs/metrics.md:" >&2; echo "$missing" >&2; status=1; }
for name in $(comm -23 "$tmp/doc" "$tmp/scrape" | cut -d' ' -f1); do
	grep -qE "^\| \`$name\` \|.*\| Only where" "$doc" ||
		{ echo "in docs/metrics.md, not exposed by the demo: $name" >&2; status=1; }
done
while read -r loc; do
	grep -qF "\`$loc\`" "$doc" || { echo "allocation site '$loc' is not in docs/metrics.md" >&2; status=1; }
done < <(grep -o 'loc="[^"]*"' "$tmp/body" | cut -d'"' -f2 | sort -u)
[ $status -eq 0 ] || fail "docs/metrics.md and the demo's scrape differ"
echo "check-metrics-doc: ok ($(wc -l <"$tmp/scrape") metrics, $(grep -o 'loc="[^"]*"' "$tmp/body" | sort -u | wc -l) sites)"
