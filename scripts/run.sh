#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the orchestrator and runs it headless.
# Arguments are passed to the runner (default: run with the API on 127.0.0.1:7333).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build build --target help | grep -q '^orvanta:'; then
  echo "run: this checkout has no orchestrator program yet (target 'orvanta'); build and test the libraries with scripts/test.sh" >&2
  exit 1
fi
cmake --build build -j "$(nproc)" --target orvanta
if [ $# -eq 0 ]; then set -- run --api-enabled --api-port 7333; fi
exec build/service-orchestrator/orvanta "$@"
