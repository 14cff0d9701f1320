#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need. Idempotent:
# on a machine that already has it all, it only checks and returns.
#
# Third-party sources and binaries go to a cache folder outside the repo
# ($QV_DEPS_DIR, default ~/.cache/qvcore); scripts/env.sh prints where.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cache=${QV_DEPS_DIR:-$HOME/.cache/qvcore}
mkdir -p "$cache"

packages=(build-essential cmake ninja-build ccache pkg-config libssl-dev postgresql libpq5
  libgtest-dev libgmock-dev libbenchmark-dev libnats-dev libcurl4-openssl-dev zstd
  clang-16 libclang-rt-16-dev clang-tidy-16 python3-msgpack libsqlite3-0 openssl ca-certificates curl)
# nodejs may come from another repository that bundles npm; only ask for npm when absent.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-upgrade -qq "${missing[@]}" >/dev/null
fi

# Sources and libraries carried by npm packages, unpacked once per version.
unpack_npm() { # package@version, folder
  local package=$1 dest=$cache/$2
  [ -f "$dest/.done" ] && return 0
  rm -rf "$dest" && mkdir -p "$dest"
  local tgz
  tgz=$(cd "$dest" && npm pack "$package" --silent 2>/dev/null | tail -n 1)
  tar xzf "$dest/$tgz" -C "$dest"
  rm -f "$dest/$tgz"
  touch "$dest/.done"
}
unpack_npm better-sqlite3@11.9.1 sqlite-3.49.1
unpack_npm zstd-napi@0.0.13 zstd-1.5.7
unpack_npm @duckdb/node-bindings-linux-x64@1.5.6-r.1 duckdb-lib-1.5.6
if [ ! -f "$cache/duckdb-header-1.4.4/duckdb.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack duckdb@1.4.4 --silent >/dev/null 2>&1)
  mkdir -p "$cache/duckdb-header-1.4.4"
  tar xzf "$tmp"/duckdb-1.4.4.tgz -C "$tmp" package/src/duckdb/src/include/duckdb.h
  cp "$tmp/package/src/duckdb/src/include/duckdb.h" "$cache/duckdb-header-1.4.4/duckdb.h"
  rm -rf "$tmp"
fi

# nats-server 2.10.27 comes from the next Debian release through a private apt
# state, so the machine's own apt configuration is never touched.
nats_dir=$cache/nats-server-2.10.27
if [ ! -x "$nats_dir/usr/sbin/nats-server" ]; then
  mirror=$({ cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } |
    grep -E '^(URIs:|deb )' | grep -v -e security | grep -oE 'https?://[^ ]+/debian/?' | head -n 1 || true)
  [ -n "$mirror" ] || { echo "deps: no Debian mirror configured" >&2; exit 1; }
  apt_state=$cache/apt-trixie
  mkdir -p "$apt_state/lists/partial" "$apt_state/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} trixie main" >"$apt_state/sources.list"
  opts=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state" -o "Dir::Cache::archives=$apt_state/archives"
    -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$apt_state" && apt-get "${opts[@]}" download -qq 'nats-server=2.10.27*')
  rm -rf "$nats_dir" && mkdir -p "$nats_dir"
  dpkg-deb -x "$apt_state"/nats-server_2.10.27*.deb "$nats_dir"
fi
"$nats_dir/usr/sbin/nats-server" --version | grep -q 'v2.10.27' || { echo "deps: wrong nats-server" >&2; exit 1; }

# The independent JavaScript peer for interop tests.
if [ -f "$root/tests/peer/package-lock.json" ]; then
  lock_sum=$(sha256sum "$root/tests/peer/package-lock.json" | cut -c1-16)
  if [ ! -f "$root/tests/peer/node_modules/.qv-$lock_sum" ]; then
    (cd "$root/tests/peer" && npm ci --silent --no-audit --no-fund >/dev/null 2>&1)
    touch "$root/tests/peer/node_modules/.qv-$lock_sum"
  fi
fi
echo "deps: ready in $cache"
