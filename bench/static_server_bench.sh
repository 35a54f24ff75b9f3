#!/usr/bin/env bash
# Static file serving: our static server against nginx on the same directory, same run.
# Serves a 4 KiB and a 1 MiB file from one temp directory with both servers on loopback and
# runs wrk against each; prints requests/s and the ratio ours/nginx.
#
# Usage: bench/static_server_bench.sh [build dir]   (default: build)
# Prints the load average before and after, as the figures mean little on a busy machine.
# The comparison is N serving threads against N nginx workers: our driver serves its connections
# on WORKERS connection loops (one thread and one event loop each, like an nginx worker) and
# accepts on one more, mostly idle thread (nginx's workers accept themselves).
# Environment: WORKERS (server threads / nginx workers, default 4), WRK_THREADS (4),
#              CONNECTIONS (64), DURATION (10s), ROUNDS (3; the median is reported).
#              PIN=1 runs the servers on CPUs 0..WORKERS-1 and wrk on the next WRK_THREADS CPUs
#              (useful on a quiet machine; on a busy one pinning only adds queueing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
driver=$build/bench/static_server_driver
workers=${WORKERS:-4}
wrk_threads=${WRK_THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
server_cpus=()
wrk_cpus=()
if [ "${PIN:-0}" = 1 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge $((workers + wrk_threads)) ]; then
  server_cpus=(taskset -c "0-$((workers - 1))")
  wrk_cpus=(taskset -c "$workers-$((workers + wrk_threads - 1))")
fi

[ -x "$driver" ] || { echo "missing $driver (build the static_server_driver target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers run as an unprivileged user when started by root
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

site=$tmp/site
mkdir -p "$site" "$tmp/nginx"
head -c 4096 /dev/urandom >"$site/small.bin"
head -c 1048576 /dev/urandom >"$site/large.bin"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/small.bin"; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

# nginx at its best for this job: sendfile, no access log, unlimited keep-alive requests.
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
EOF
"${server_cpus[@]}" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx/error.log" &
pids+=($!)

ours_port=$(free_port)
"${server_cpus[@]}" "$driver" "$site" "$ours_port" "$workers" >"$tmp/driver.log" 2>&1 &
pids+=($!)

wait_port "$nginx_port"
wait_port "$ours_port"

run_wrk() {  # port path -> requests/s
  "${wrk_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d"$duration" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec:/ {print $2}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# Both servers must answer the files in full before anything is measured.
for port in "$ours_port" "$nginx_port"; do
  for file in small.bin large.bin; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$file")
    want="200 $(stat -c %s "$site/$file")"
    [ "$got" = "$want" ] || { echo "port $port /$file answered '$got', expected '$want'" >&2; exit 1; }
  done
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "static server benchmark: $workers server threads/workers, wrk -t$wrk_threads -c$connections -d$duration," \
  "median of $rounds rounds${server_cpus:+, CPU-pinned}"
printf '%-8s %14s %14s %8s\n' file "orvanta req/s" "nginx req/s" ratio
for file in small.bin large.bin; do
  ours=()
  theirs=()
  # Rounds alternate between the servers so that neither always runs on a warmer machine.
  for _ in $(seq 1 "$rounds"); do
    ours+=("$(run_wrk "$ours_port" "/$file")")
    theirs+=("$(run_wrk "$nginx_port" "/$file")")
  done
  o=$(median "${ours[@]}")
  t=$(median "${theirs[@]}")
  ratio=$(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }')
  label=$([ "$file" = small.bin ] && echo "4 KiB" || echo "1 MiB")
  printf '%-8s %14s %14s %8s   (rounds: ours %s; nginx %s)\n' "$label" "$o" "$t" "${ratio}x" "${ours[*]}" "${theirs[*]}"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
