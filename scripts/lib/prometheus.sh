# shellcheck shell=bash
# Sourced by the scripts and tests that run a real Prometheus server on a
# free loopback port and ask it questions. Every wait is bounded.

# Runs Prometheus with CONFIG, its data under DIR/data and its log in
# DIR/prometheus.log, listening on a port the kernel picks; further
# arguments are added to its flags. Meant to be started in the background
# (`zel_prometheus_run cfg dir & pid=$!`): it replaces the subshell, so $!
# is the server itself.
zel_prometheus_run() { # config dir [flag...]
  exec prometheus --config.file="$1" --storage.tsdb.path="$2/data" \
    --web.listen-address=127.0.0.1:0 "${@:3}" >"$2/prometheus.log" 2>&1
}

# Waits until the server started by zel_prometheus_run with DIR logs the
# address it bound and answers as ready (tries x 0.1 s, 300 by default), and
# prints the address; fails when PID ends first or time runs out.
zel_await_prometheus() { # dir pid [tries]
  local dir=$1 pid=$2 tries=${3:-300} addr=""
  for _ in $(seq "$tries"); do
    kill -0 "$pid" 2>/dev/null || return 1
    [ -n "$addr" ] || addr=$(sed -n 's/.*msg="Listening on" address=\([0-9.:]*\).*/\1/p' \
      "$dir/prometheus.log" | head -n 1)
    if [ -n "$addr" ] && curl -sf --max-time 2 "http://$addr/-/ready" >/dev/null 2>&1; then
      echo "$addr"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# GET of the HTTP API of the server at ADDR: zel_prom_api ADDR PATH [curl args].
zel_prom_api() { # addr path [curl args]
  curl -sfG --max-time 5 "http://$1/api/v1/$2" "${@:3}"
}

# The value of the first sample an instant query returns, empty when there
# is none; further curl arguments may add e.g. `--data-urlencode time=T`.
zel_prom_value() { # addr query [curl args]
  zel_prom_api "$1" query --data-urlencode "query=$2" "${@:3}" |
    grep -o '"value":\[[^]]*\]' | head -n 1 | sed -E 's/.*,"([^"]*)"\]$/\1/'
}

# Whether an awk expression over decimal text holds: zel_holds '3 > 2'.
zel_holds() { # expression
  awk "BEGIN { exit !($1) }"
}
