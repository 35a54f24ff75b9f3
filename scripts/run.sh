#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the orchestrator and runs it headless.
# Arguments are passed to the runner (default: run with the API on 127.0.0.1:7333).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target orvanta
if [ $# -eq 0 ]; then set -- run --api-enabled --api-port 7333; fi
exec build-run/service-orchestrator/orvanta "$@"
