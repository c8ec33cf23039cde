#!/usr/bin/env bash
# A fleet of demo exporters as Prometheus sees many processes: N demos on
# free loopback ports, each with its own instance_name label; a file_sd
# target file listing them; a Prometheus server that scrapes them; and a
# second Prometheus that federates the demo's series from the first; with
# --remote-write, a third Prometheus that the scraper remote-writes every
# sample to. Ctrl-C (or SIGTERM) stops everything it started.
#
# usage: scripts/fleet.sh N|--help [--demo PATH] [--dir DIR] [--interval SECONDS] [--remote-write] [-- DEMO_FLAG...]
#   --demo PATH     the demo binary (default: built in build-demo, as
#                   scripts/demo.sh builds it)
#   --dir DIR       the folder for the target file, the configurations, the
#                   servers' data and every log; kept (default: a temporary
#                   folder, removed at the end)
#   --interval S    scrape interval of both servers in seconds (default 5)
#   --remote-write  the scraper, with native histograms and exemplar storage
#                   on, also sends what it scrapes (native histograms and
#                   exemplars included) to a third Prometheus started with
#                   --web.enable-remote-write-receiver
#   DEMO_FLAG...    added to every demo's command line (default: --busy-us 100,
#                   a tenth of the demo's simulated work, for many on one machine)
# When everything is up, DIR/fleet.env names the servers' addresses and
# every process id; the script then runs until stopped, or until one of its
# processes ends (then it stops the others and fails).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/lib/exporter.sh"
. "$src/scripts/lib/prometheus.sh"

# The comment above, from its usage line on: on stdout for --help, else on
# stderr with status 2.
usage() {
  local rc=${1:-2}
  if [ "$rc" -eq 0 ]; then help_text; else help_text >&2; fi
  exit "$rc"
}
help_text() { sed -n '/^# usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; }
say() { echo "fleet: $*"; }

case ${1:-} in -h | --help) usage 0 ;; esac
n=${1:-}
{ [[ $n =~ ^[1-9][0-9]*$ ]] && [ "$n" -le 1000 ]; } || { echo "fleet: N must be 1 to 1000" >&2; usage; }
shift
demo="" dir="" interval=5 demo_flags=(--busy-us 100) remote_write=0
while [ $# -gt 0 ]; do
  case $1 in
    --demo) demo=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --interval) interval=${2:?}; shift 2 ;;
    --remote-write) remote_write=1; shift ;;
    --) shift; demo_flags+=("$@"); break ;;
    *) echo "fleet: unknown argument '$1'" >&2; usage ;;
  esac
done
[[ $interval =~ ^[1-9][0-9]*$ ]] || { echo "fleet: --interval wants whole seconds" >&2; usage; }
command -v prometheus >/dev/null ||
  { echo "fleet: prometheus not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

if [ -z "$demo" ]; then
  demo=$(zel_build_demo "$src") || { echo "fleet: the demo did not build" >&2; exit 1; }
fi
[ -x "$demo" ] || { echo "fleet: no demo at $demo" >&2; exit 1; }

own_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/zel-fleet.XXXXXX")
  own_dir=1
fi
mkdir -p "$dir/demos" "$dir/scraper" "$dir/federation" "$dir/receiver"
rm -f "$dir/fleet.env"

pids=()
receiver_pid=""
stopping=0
failed=0
# Stops the given processes: SIGTERM to all at once, up to 10 s for them to
# end, SIGKILL for the rest; counts those that did not end with status 0.
stop_pids() { # pid...
  local pid rc
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && { alive=1; break; }; done
    [ $alive -eq 1 ] || break
    sleep 0.1
  done
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null && say "process $pid did not stop on SIGTERM: killed"
    rc=0
    wait "$pid" 2>/dev/null || rc=$?
    [ $rc -eq 0 ] || { failed=$((failed + 1)); say "process $pid ended with status $rc"; }
  done
}
# Stops every process started here, the receiver of remote write last: a
# scraper whose receiver has gone retries its last batches until its flush
# deadline instead of ending. Fails when one did not end with status 0.
stop_all() {
  local pid others=()
  [ $stopping -eq 0 ] || return 0
  stopping=1
  for pid in "${pids[@]}"; do [ "$pid" = "$receiver_pid" ] || others+=("$pid"); done
  stop_pids "${others[@]}"
  [ -z "$receiver_pid" ] || stop_pids "$receiver_pid"
  [ $own_dir -eq 0 ] || rm -rf "$dir"
  [ $failed -eq 0 ] || { say "$failed of ${#pids[@]} processes ended with a failure status"; return 1; }
}
finish() { # status
  local rc=$1
  trap - EXIT INT TERM
  stop_all || rc=1
  exit "$rc"
}
trap 'finish $?' EXIT
trap 'say "stopping"; finish 0' INT TERM
fail() { echo "fleet: $*" >&2; finish 1; }

# The demos start together; each reports the port it was given.
for i in $(seq -f %03g "$n"); do
  "$demo" --listen 127.0.0.1:0 --label service=zel-stats-demo --label "instance_name=demo-$i" \
    "${demo_flags[@]}" >"$dir/demos/$i.out" 2>"$dir/demos/$i.err" &
  pids+=($!)
done
targets=()
for i in $(seq "$n"); do
  name=$(printf %03d "$i")
  addr=$(zel_await_address "$dir/demos/$name.out" "${pids[i - 1]}" 600) ||
    fail "demo-$name did not report its address: $(tail -n 5 "$dir/demos/$name.err")"
  targets+=("\"$addr\"")
done
# Written whole and then renamed, so that a watching server never reads half.
targets_json=$(IFS=,; echo "${targets[*]}")
echo "[{\"targets\": [$targets_json], \"labels\": {\"fleet\": \"zel-stats-demo\"}}]" >"$dir/targets.json.new"
mv "$dir/targets.json.new" "$dir/targets.json"

# The receiver of remote write comes first: the scraper sends to it from its
# first scrape on. It scrapes nothing itself.
receiver="" remote_yaml="" scraper_flags=()
if [ $remote_write -eq 1 ]; then
  printf 'global:\n  evaluation_interval: %ss\n' "$interval" >"$dir/receiver/prometheus.yml"
  zel_prometheus_run "$dir/receiver/prometheus.yml" "$dir/receiver" \
    --web.enable-remote-write-receiver --enable-feature=native-histograms,exemplar-storage &
  pids+=($!)
  receiver_pid=$!
  receiver=$(zel_await_prometheus "$dir/receiver" "${pids[-1]}") ||
    fail "the receiving Prometheus did not start: $(tail -n 5 "$dir/receiver/prometheus.log")"
  # Batches go out at least every second, so the receiver lags by little.
  remote_yaml="remote_write:
  - url: http://$receiver/api/v1/write
    send_exemplars: true
    send_native_histograms: true
    queue_config:
      batch_send_deadline: 1s"
  # A Ctrl-C reaches the receiver too: the scraper then gives up its last
  # batches after a second instead of the default minute.
  scraper_flags=("--enable-feature=native-histograms,exemplar-storage" --storage.remote.flush-deadline=1s)
fi

cat >"$dir/scraper/prometheus.yml" <<YAML
global:
  scrape_interval: ${interval}s
  scrape_timeout: ${interval}s
  evaluation_interval: ${interval}s
scrape_configs:
  - job_name: fleet
    file_sd_configs:
      - files: ['$dir/targets.json']
$remote_yaml
YAML
zel_prometheus_run "$dir/scraper/prometheus.yml" "$dir/scraper" "${scraper_flags[@]}" &
pids+=($!)
scraper=$(zel_await_prometheus "$dir/scraper" "${pids[-1]}") ||
  fail "the scraping Prometheus did not start: $(tail -n 5 "$dir/scraper/prometheus.log")"

# The second server takes the demo's series, with their own labels and
# timestamps, from the first one's /federate.
cat >"$dir/federation/prometheus.yml" <<YAML
global:
  scrape_interval: ${interval}s
  scrape_timeout: ${interval}s
  evaluation_interval: ${interval}s
scrape_configs:
  - job_name: federate
    honor_labels: true
    metrics_path: /federate
    params:
      'match[]': ['{job="fleet",__name__=~"demo_.*"}']
    static_configs:
      - targets: ['$scraper']
YAML
zel_prometheus_run "$dir/federation/prometheus.yml" "$dir/federation" &
pids+=($!)
federation=$(zel_await_prometheus "$dir/federation" "${pids[-1]}") ||
  fail "the federating Prometheus did not start: $(tail -n 5 "$dir/federation/prometheus.log")"

cat >"$dir/fleet.env.new" <<ENV
scraper=$scraper
federation=$federation
receiver=$receiver
pids="${pids[*]}"
ENV
mv "$dir/fleet.env.new" "$dir/fleet.env"
say "$n demos (targets in $dir/targets.json)"
say "Prometheus scraping them: http://$scraper"
say "Prometheus federating from it: http://$federation"
[ -z "$receiver" ] || say "Prometheus receiving its remote write: http://$receiver"
say "try: curl -sG http://$federation/api/v1/query --data-urlencode 'query=sum(rate(demo_requests_total[1m]))'"
say "Ctrl-C stops everything"

while :; do
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "process $pid ended by itself; stopping the others"
  done
  # In the foreground: a signal then runs the trap once sleep ends (at once
  # for Ctrl-C, which reaches sleep too). An interrupted `wait` in its place
  # may lose the exit status of a child that ends meanwhile.
  sleep 1
done
