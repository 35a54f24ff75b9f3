#!/usr/bin/env bash
# Static file serving: our static server against nginx on the same directory, same run.
# Serves 4 KiB and 1 MiB files from one temp directory with both servers on loopback and runs
# wrk against each; prints requests/s and the ratio ours/nginx. Rows:
#   identity  random bytes, no Accept-Encoding
#   gzip      generated script text, "Accept-Encoding: gzip"; nginx runs "gzip on" at its
#             default level
#   br        the same text, "Accept-Encoding: br" to us; nginx-light has no brotli, so its
#             column is its gzip figure again (the goal is br answered as fast as gzip)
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
. "$here/nginx_peer.sh"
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
# Compressible text that looks like minified script: words from a fixed vocabulary in a seeded
# order, so both servers compress the same bytes and each run compresses alike (about 3:1).
python3 - "$site" <<'PY'
import random, sys
random.seed(13)
words = ("function return const let var this that value data index length push call apply bind "
         "Object Array String Number Promise async await then catch error result options config "
         "element document window event target listener handler request response status").split()
def text(size):
    out = []
    n = 0
    while n < size:
        line = "const " + random.choice(words) + str(random.randrange(1000)) + " = " + \
               ".".join(random.choice(words) for _ in range(random.randrange(2, 6))) + \
               "(" + ", ".join(str(random.randrange(100000)) for _ in range(random.randrange(0, 4))) + ");\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size]
for name, size in (("small.js", 4096), ("large.js", 1048576)):
    with open(f"{sys.argv[1]}/{name}", "w") as f:
        f.write(text(size))
PY

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/small.bin"; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

nginx_port=$(free_port)
write_nginx_conf "$tmp/nginx" "$workers" "$nginx_port" "$site" "  default_type application/octet-stream;
  types { application/javascript js; }
  gzip on;
  gzip_vary on;
  gzip_types application/javascript;"
"${server_cpus[@]}" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx/error.log" &
pids+=($!)

ours_port=$(free_port)
"${server_cpus[@]}" "$driver" "$site" "$ours_port" "$workers" >"$tmp/driver.log" 2>&1 &
pids+=($!)

wait_port "$nginx_port"
wait_port "$ours_port"

run_wrk() {  # port path [accept-encoding] -> requests/s
  local header=()
  [ -n "${3:-}" ] && header=(-H "Accept-Encoding: $3")
  "${wrk_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d"$duration" "${header[@]}" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec:/ {print $2}'
}


# Both servers must answer the files in full before anything is measured.
for port in "$ours_port" "$nginx_port"; do
  for file in small.bin large.bin; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$file")
    want="200 $(stat -c %s "$site/$file")"
    [ "$got" = "$want" ] || { echo "port $port /$file answered '$got', expected '$want'" >&2; exit 1; }
  done
  # Compressed answers must really be compressed, and decode to the file.
  for file in small.js large.js; do
    for coding in gzip br; do
      [ "$port" = "$nginx_port" ] && [ "$coding" = br ] && continue
      headers=$(curl -s --compressed -D - -o "$tmp/decoded" -H "Accept-Encoding: $coding" "http://127.0.0.1:$port/$file")
      grep -qi "^content-encoding: $coding" <<<"$headers" ||
        { echo "port $port /$file was not answered with $coding" >&2; exit 1; }
      cmp -s "$tmp/decoded" "$site/$file" || { echo "port $port /$file: $coding answer does not decode to the file" >&2; exit 1; }
    done
  done
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "static server benchmark: $workers server threads/workers, wrk -t$wrk_threads -c$connections -d$duration," \
  "median of $rounds rounds${server_cpus:+, CPU-pinned}"
printf '%-14s %14s %14s %8s\n' answer "orvanta req/s" "nginx req/s" ratio
# row: label, file, our Accept-Encoding, nginx's Accept-Encoding
rows=(
  "identity 4 KiB|small.bin||"
  "identity 1 MiB|large.bin||"
  "gzip 4 KiB|small.js|gzip|gzip"
  "gzip 1 MiB|large.js|gzip|gzip"
  "br 4 KiB|small.js|br|gzip"
  "br 1 MiB|large.js|br|gzip"
)
for row in "${rows[@]}"; do
  IFS='|' read -r label file ours_coding nginx_coding <<<"$row"
  ours=()
  theirs=()
  # Rounds alternate between the servers so that neither always runs on a warmer machine.
  for _ in $(seq 1 "$rounds"); do
    ours+=("$(run_wrk "$ours_port" "/$file" "$ours_coding")")
    theirs+=("$(run_wrk "$nginx_port" "/$file" "$nginx_coding")")
  done
  o=$(median "${ours[@]}")
  t=$(median "${theirs[@]}")
  ratio=$(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }')
  printf '%-14s %14s %14s %8s   (rounds: ours %s; nginx %s)\n' "$label" "$o" "$t" "${ratio}x" "${ours[*]}" "${theirs[*]}"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
