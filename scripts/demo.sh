#!/usr/bin/env bash
# The main job: installs what the build needs, builds the library (Release),
# installs it into build/demo-prefix, compiles the example host program
# against the installed header and library through pkg-config, as a user's
# program would be, and runs it against a local deployment: a nats-server on
# a free loopback port and the demo deployment of examples/deployment, which
# changes a few rows once the host has synced and answers its write. At the
# end it prints the deployment's own model of the tables, to compare with
# the replica the host printed. Exits with the host's status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash examples/deployment/install.sh

prefix=$root/build/demo-prefix
cmake -S . -B build/release -G Ninja -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target qvcore
rm -rf "$prefix"
cmake --install build/release --prefix "$prefix" >/dev/null

pc_dir=$(dirname "$(find "$prefix" -name qvcore.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc_dir
libdir=$(pkg-config --variable=libdir qvcore)
mkdir -p "$prefix/bin"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/host.c $(pkg-config --cflags --libs qvcore) -pthread \
  -Wl,-rpath,"$libdir" -o "$prefix/bin/qv_host"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo.XXXXXX")
server_pid="" deployment_pid=""
cleanup() {
  for pid in $deployment_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # file, what, log
  for _ in $(seq 1 300); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  cat "$3" >&2
  echo "demo: $2 did not start" >&2
  return 1
}

nats_server=${QV_DEPS_DIR:-$HOME/.cache/qvcore}/nats-server-2.10.27/usr/sbin/nats-server
mkdir -p "$work/store" "$work/deployment"
"$nats_server" -a 127.0.0.1 -p -1 -js -sd "$work/store" --ports_file_dir "$work" >"$work/nats.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(grep -so 'nats://127\.0\.0\.1:[0-9]*' "$work/nats-server_$server_pid.ports" | head -n 1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/nats.log" >&2; echo "demo: nats-server did not start" >&2; exit 1; }
echo "=== nats-server on $url"

node examples/deployment/deployment.mjs run "$url" "$work/deployment" --workload 8 --interval 300 \
  >"$work/deployment.log" 2>&1 &
deployment_pid=$!
wait_for "$work/deployment/ready" "the deployment" "$work/deployment.log"
sed 's/^/    /' "$work/deployment.log"

echo "=== $prefix/bin/qv_host"
options="{\"natsUrl\":\"$url\",\"dbPath\":\"$work/replica.db\",\"principal\":\"demo\",\"tables\":[\"authors\",\"books\",\"tasks\"]}"
status=0
"$prefix/bin/qv_host" "$options" || status=$?

echo "=== what the deployment did"
grep -v -e '^deployment: chain' -e '^deployment: ready' "$work/deployment.log" | sed 's/^/    /' || true
echo "=== the deployment's model, to compare with the replica above"
node -e '
  const m = JSON.parse(require("fs").readFileSync(0, "utf8"));
  for (const [t, { columns, rows }] of Object.entries(m)) {
    console.log(`${t}:\n    ${JSON.stringify(columns)}`);
    for (const r of rows) console.log(`    ${JSON.stringify(r)}`);
  }' < <(node examples/deployment/deployment.mjs model "$work/deployment")
exit $status
