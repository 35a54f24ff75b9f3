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

# The web page's build tools (Vite, Vitest) need Node.js 20.19 or newer; Debian 12's own is 18.
# An older one is supplemented from the npm registry: the package node-linux-<arch> holds the
# official Node.js 22 program, which goes to <prefix>/lib/orvanta-node with a link in
# <prefix>/bin (ahead of /usr/bin on the PATH). Debian's npm runs on it unchanged.
node_prefix="${ORVANTA_NODE_PREFIX:-/usr/local}"
node_is_recent() {
  command -v node >/dev/null 2>&1 &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'
}
if ! node_is_recent; then
  case "$(uname -m)" in
    x86_64) node_arch=x64 ;;
    aarch64) node_arch=arm64 ;;
    *) echo "setup: no Node.js 20.19+ package for $(uname -m); install one by hand" >&2; exit 1 ;;
  esac
  echo "setup: Node.js $(node --version 2>/dev/null || echo missing) is too old for the page's build; installing Node.js 22 from the npm registry"
  node_tmp=$(mktemp -d)
  (cd "$node_tmp" && npm pack "node-linux-$node_arch@22" --silent >/dev/null)
  rm -rf "$node_prefix/lib/orvanta-node"
  mkdir -p "$node_prefix/lib/orvanta-node" "$node_prefix/bin"
  tar -xzf "$node_tmp"/node-linux-"$node_arch"-*.tgz -C "$node_prefix/lib/orvanta-node" --strip-components=1
  ln -sf "$node_prefix/lib/orvanta-node/bin/node" "$node_prefix/bin/node"
  rm -rf "$node_tmp"
  hash -r
  node_is_recent || { echo "setup: Node.js in $node_prefix/bin is not first on the PATH" >&2; exit 1; }
fi

# nginx-light starts a system service on install; the benchmarks start their own.
if command -v systemctl >/dev/null 2>&1; then systemctl stop nginx >/dev/null 2>&1 || true; fi
exit 0
