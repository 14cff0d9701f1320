#!/usr/bin/env bash
# Builds the release configuration and runs every NATS client benchmark case
# once with tiny counts, for both clients, then the sync client's whole path
# one write's memory, writes while the server is away and a host query's
# memory with tiny counts, so the benchmarks keep building and running; the
# figures mean nothing. Exits non-zero when a case fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD_DIR:-$root/build/release}
status=0
"$root/scripts/bench.sh" --smoke --only nats "$@" || status=1
echo "== sync_bench (smoke)"
timeout 120 "$build/bench/sync_bench" --events 2000 --rounds 1 --pings 20 --idle-polls 10 || status=1
echo "== write_memory_bench (smoke)"
timeout 60 "$build/bench/write_memory_bench" --count 1000 --rounds 1 || status=1
echo "== offline_writes_bench (smoke)"
timeout 120 "$build/bench/offline_writes_bench" 50 || status=1
echo "== query_bench (smoke)"
timeout 120 "$build/bench/query_bench" --rows 2000 || status=1
exit $status
