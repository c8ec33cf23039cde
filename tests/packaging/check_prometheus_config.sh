#!/usr/bin/env bash
# The Prometheus configurations users are given: examples/prometheus.yml and
# the scrape_config snippet of the README each pass `promtool check config`.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v promtool >/dev/null ||
	{ echo "promtool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

awk '/^```yaml$/ { on = 1; next } /^```/ { on = 0 } on' "$src/README.md" >"$tmp/readme.yml"
[ -s "$tmp/readme.yml" ] || { echo "no yaml block in the README" >&2; exit 1; }
status=0
for f in "$src/examples/prometheus.yml" "$tmp/readme.yml"; do
	promtool check config "$f" || { echo "FAILED: $f" >&2; status=1; }
done
exit $status
