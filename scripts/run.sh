#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the orchestrator and runs it headless.
#
# Without arguments it runs the example of examples/hello: the services' sources are packed into
# archives, the manifest is pointed at them, and the runner serves the API on 127.0.0.1:7333 with
# its data under build-run/example/. With arguments, they are passed to the runner as they are
# (for example: run --api-enabled --api-port 7333 --log-level debug).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target orvanta
runner=build-run/service-orchestrator/orvanta
if [ $# -gt 0 ]; then exec "$runner" "$@"; fi

example=examples/hello
work="$PWD/build-run/example"
api_port=7333
mkdir -p "$work/archives"
for service in site greeter board; do
  tar -czf "$work/archives/$service.tar.gz" -C "$example/$service" .
done
sed "s|@ARCHIVES@|$work/archives|g" "$example/manifest.json" >"$work/manifest.json"

# A session of its own: Ctrl+C reaches only this script, which passes one SIGTERM on (a second
# signal would end the runner at once and leave the services running).
setsid "$runner" run --api-enabled --api-port "$api_port" --data-dir "$work/data" --cache-dir "$work/cache" \
  --manifest "$work/manifest.json" --log-level "${ORVANTA_LOG:-info}" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM

api="http://127.0.0.1:$api_port"
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "$api/api/orchestrator/status" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; exit $?; }
  sleep 0.2
done
cat <<EOF

Orvanta runs the example (Ctrl+C stops it and its services).
  API:            $api
  API reference:  $api/api/docs
  Services:       $api/api/services
  site            http://127.0.0.1:8610/   (static site)
  greeter         http://127.0.0.1:8611/   (Python HTTP service, health at /health)
  board           http://127.0.0.1:8612/   (depends on the greeter, started after it)

EOF
wait "$pid" || true
trap - INT TERM
wait "$pid" 2>/dev/null || true
