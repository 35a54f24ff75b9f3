#!/usr/bin/env bash
# The services list of the API against nginx serving the same JSON body as a file, same run.
# Starts the runner with a manifest of SERVICES binary services (each a shell wrapper that execs
# sleep), waits until every one is running, saves the body of GET /api/services, serves that file
# with nginx and runs wrk against both; prints requests/s and the ratio ours/nginx.
#
# Usage: bench/api_bench.sh [build dir]   (default: build)
# Environment: SERVICES (100), WORKERS (nginx workers, default 4), WRK_THREADS (4),
#              CONNECTIONS (64), DURATION (10s), ROUNDS (3; the median is reported).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx_peer.sh"
build=${1:-$here/../build}
runner=$build/service-orchestrator/orvanta
services=${SERVICES:-100}
workers=${WORKERS:-4}
wrk_threads=${WRK_THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}

[ -x "$runner" ] || { echo "missing $runner (build the orvanta target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers run as an unprivileged user when started by root
runner_pid=
nginx_pid=
api=
cleanup() {
  # Services outlive the runner by design: stop each through the API, then the runner, then
  # make sure that none of the recorded service processes is left.
  if [ -n "$runner_pid" ]; then
    seq -f 'svc-%03g' 1 "$services" |
      xargs -P 16 -I{} curl -s -o /dev/null --max-time 30 -X POST "$api/api/services/{}/stop" || true
    kill -TERM "$runner_pid" 2>/dev/null || true
    wait "$runner_pid" 2>/dev/null || true
  fi
  if [ -s "$tmp/pids" ]; then
    while read -r pid; do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] && kill "$pid" 2>/dev/null && echo "left behind: $pid" >&2
    done <"$tmp/pids"
  fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# One archive with the wrapper, shared by every service.
mkdir -p "$tmp/staging/bin" "$tmp/nginx" "$tmp/site/api"
printf '#!/bin/sh\nexec sleep 100000\n' >"$tmp/staging/bin/svc"
chmod 755 "$tmp/staging/bin/svc"
tar -czf "$tmp/svc.tar.gz" -C "$tmp/staging" .
{
  printf '{"version":"1","services":{'
  for i in $(seq 1 "$services"); do
    [ "$i" -gt 1 ] && printf ','
    printf '"svc-%03d":{"label":"Service %d","source":"%s","type":"binary","binary":"bin/svc","env":{"N":"%d"},' \
      "$i" "$i" "$tmp/svc.tar.gz" "$i"
    printf '"health_check":{"method":"exec","command":["true"],"interval":"1h"},"restart":{"mode":"never"}}'
  done
  printf '}}'
} >"$tmp/manifest.json"

api_port=$(free_port)
"$runner" run --api-enabled --api-port "$api_port" --data-dir "$tmp/data" --cache-dir "$tmp/cache" \
  --manifest "$tmp/manifest.json" >"$tmp/runner.log" 2>&1 &
runner_pid=$!

api=http://127.0.0.1:$api_port
running=0
for _ in $(seq 1 600); do
  running=$(curl -s "$api/api/services?limit=1000" 2>/dev/null | jq '[.data[] | select(.status.state == "Running")] | length' \
    2>/dev/null || echo 0)
  [ "$running" = "$services" ] && break
  sleep 0.1
done
[ "$running" = "$services" ] || { echo "only $running of $services services came up" >&2; tail -20 "$tmp/runner.log" >&2; exit 1; }

curl -s -o "$tmp/site/api/services" "$api/api/services"
jq '.data[].status.pid' "$tmp/site/api/services" >"$tmp/pids"
[ "$(jq '.total' "$tmp/site/api/services")" = "$services" ] || { echo "unexpected list body" >&2; exit 1; }

nginx_port=$(free_port)
write_nginx_conf "$tmp/nginx" "$workers" "$nginx_port" "$tmp/site" "  default_type application/json;"
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/services" && break
  sleep 0.05
done
size=$(stat -c %s "$tmp/site/api/services")
got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nginx_port/api/services")
[ "$got" = "200 $size" ] || { echo "nginx answered '$got', expected '200 $size'" >&2; exit 1; }

run_wrk() {  # url -> requests/s
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "API benchmark: GET /api/services with $services running services ($size bytes), nginx with $workers workers" \
  "serving the same body as a file; wrk -t$wrk_threads -c$connections -d$duration, median of $rounds rounds"
ours=()
theirs=()
for _ in $(seq 1 "$rounds"); do
  ours+=("$(run_wrk "$api/api/services")")
  theirs+=("$(run_wrk "http://127.0.0.1:$nginx_port/api/services")")
done
o=$(median "${ours[@]}")
t=$(median "${theirs[@]}")
printf '%-16s %14s %14s %8s\n' answer "orvanta req/s" "nginx req/s" ratio
printf '%-16s %14s %14s %8s   (rounds: ours %s; nginx %s)\n' "GET /api/services" "$o" "$t" \
  "$(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2fx", a / b }')" "${ours[*]}" "${theirs[*]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
