#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Orvanta needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libyaml-dev libsqlite3-dev
  libarchive-dev libzip-dev libzstd-dev libspdlog-dev libfmt-dev libre2-dev libssl-dev
  zlib1g-dev libbrotli-dev libsodium-dev libicu-dev libcli11-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  curl jq sqlite3 nghttp2-client wrk nginx-light libarchive-tools zip unzip zstd xz-utils bzip2
  python3 python3-jsonschema iproute2 procps psmisc ccache openssl chromium xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The machine image ships Node.js with npm from its own source; Debian's would conflict.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# nginx-light starts a system service on install; the benchmarks start their own.
if command -v systemctl >/dev/null 2>&1; then systemctl stop nginx >/dev/null 2>&1 || true; fi
exit 0
