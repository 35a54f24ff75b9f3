#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: the web page's
# unit tests, the normal build with all tests (the desktop program's under Xvfb), the page in
# headless Chromium, an ASan/UBSan build, a TSan build of the async kit and short fuzzer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

# The template engine tests compare with the reference Handlebars renderer when it is installed.
echo "== reference renderer for the template engine tests"
npm ci --prefix service-orchestrator/tests/utils/handlebars_oracle --no-audit --no-fund --loglevel=error \
  || echo "warning: npm ci failed; the reference comparison will be skipped"

# The desktop program embeds the web page's build, so the page is built first.
echo "== web page: build and unit tests"
npm ci --prefix desktop-app/ui --no-audit --no-fund --loglevel=error
npm --prefix desktop-app/ui run build
npm --prefix desktop-app/ui test

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 --no-tests=error

echo "== web page in the browser (headless Chromium, against a stub API and the real runner)"
npm --prefix desktop-app/ui run test:e2e

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=OFF \
  "-DORVANTA_TEST_FOLDERS=${ORVANTA_ASAN_FOLDERS:-document;utils;orchestrator;api}" >/dev/null
cmake --build build-asan -j "$jobs" --target orvanta_tests
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 --no-tests=error

if [ -d service-orchestrator/src/async ] && ls service-orchestrator/tests/async/*_test.cpp >/dev/null 2>&1; then
  echo "== async kit under ThreadSanitizer"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_TSAN=ON -DORVANTA_BENCH=OFF \
    "-DORVANTA_TEST_FOLDERS=async" >/dev/null
  cmake --build build-tsan -j "$jobs" --target orvanta_tests
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 --no-tests=error
fi

if ls service-orchestrator/tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzzers"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_FUZZ=ON \
    -DORVANTA_BENCH=OFF "-DORVANTA_TEST_FOLDERS=fuzz" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target orvanta_fuzzers
  for f in build-fuzz/service-orchestrator/tests/fuzz/*_fuzz; do
    corpus="service-orchestrator/tests/fuzz/corpus/$(basename "$f")"
    mkdir -p "build-fuzz/corpus/$(basename "$f")"
    # Reading and rendering a manifest are bounded: its target must stay within a small limit.
    rss_limit=2048
    [ "$(basename "$f")" = manifest_fuzz ] && rss_limit=256
    "$f" -max_total_time="${ORVANTA_FUZZ_SECONDS:-30}" -rss_limit_mb="$rss_limit" \
      "build-fuzz/corpus/$(basename "$f")" $( [ -d "$corpus" ] && echo "$corpus" )
  done
fi
echo "== all tests passed"
