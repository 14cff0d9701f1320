#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks in bench/: the
# stand-alone *_bench programs, then our NATS client beside the official C
# client.
#
#   scripts/bench.sh [--rounds N] [--only programs|nats] [--no-build] [--smoke]
#
# NATS: starts its own nats-server 2.10 (QV_NATS_SERVER, else the deps cache)
# on a free loopback port with JetStream in a temporary store, runs every case
# for both clients in the same run, alternating which goes first, each case in
# its own process, and prints one table of medians. The ratio is above 1.0
# when our client is ahead: ours/theirs for throughput, theirs/ours for
# latency. RSS is the median peak resident size of the case's process.
# --smoke runs each case once with tiny counts and only checks that all run.
# follow_bench, one of the programs, takes about 8 minutes: the CPU a host
# spends idling and following a trickle of events on each engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD_DIR:-$root/build/release}
rounds=5 only=all do_build=1 smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --smoke) smoke=1 rounds=1; shift ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ $do_build = 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j3
fi

if [ "$only" = all ] || [ "$only" = programs ]; then
  for bench in "$build"/bench/*_bench; do
    echo "== $(basename "$bench")"
    "$bench"
  done
fi
[ "$only" = all ] || [ "$only" = nats ] || exit 0

ours=$build/bench/nats_bench_ours
theirs=$build/bench/nats_bench_cnats
if [ ! -x "$theirs" ]; then
  if [ $smoke = 0 ]; then
    echo "bench.sh: $theirs was not built (is libnats-dev installed?)" >&2
    exit 1
  fi
  echo "bench.sh: no C client benchmark (libnats missing); running our side only" >&2
  theirs=
fi

server=${QV_NATS_SERVER:-$HOME/.cache/qvcore/nats-server-2.10.27/usr/sbin/nats-server}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ports"
"$server" -a 127.0.0.1 -p -1 --ports_file_dir "$work/ports" -js -sd "$work/store" >"$work/server.log" 2>&1 &
server_pid=$!
url=
for _ in $(seq 200); do
  url=$(grep -o 'nats://[^"]*' "$work"/ports/*.ports 2>/dev/null | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$url" ] || { echo "bench.sh: nats-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# Case arguments, then the message count of a full run and of a smoke run.
cases=(
  "--case pub --size 16|2000000|2000"
  "--case pub --size 256|1000000|2000"
  "--case pub --size 4096|200000|500"
  "--case pub --size 16 --threads 4|2000000|2000"
  "--case pub --size 256 --threads 4|1000000|2000"
  "--case pub --size 4096 --threads 4|200000|500"
  "--case deliver --size 128|1000000|2000"
  "--case reqrep --size 128|10000|50"
  "--case reqrep --size 128 --threads 8|20000|80"
  "--case jspub --size 128|10000|50"
  "--case fetch --size 128 --batch 500|1000000|2000"
  "--case fetch --size 128 --batch 100 --max-bytes 2097152|200000|2000"
  "--case inbox --size 128 --batch 100 --max-bytes 2097152 --streams 10|200000|2000"
  "--case kvget --size 128|10000|50"
)

results=$work/results
: >"$results"
failed=0
run_side() { # program, side name, case arguments...
  local prog=$1 side=$2 rc=0
  shift 2
  timeout 300 "$prog" --url "$url" "$@" >>"$results" 2>"$work/err" || rc=$?
  if [ $rc != 0 ]; then
    echo "bench.sh: $side failed (exit $rc): $*" >&2
    cat "$work/err" >&2
    failed=1
  fi
}

for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    IFS='|' read -r args full tiny <<<"$c"
    count=$full
    [ $smoke = 1 ] && count=$tiny
    # shellcheck disable=SC2086
    if [ $((round % 2)) = 1 ] || [ -z "$theirs" ]; then
      run_side "$ours" ours $args --count "$count"
      [ -z "$theirs" ] || run_side "$theirs" cnats $args --count "$count"
    else
      run_side "$theirs" cnats $args --count "$count"
      run_side "$ours" ours $args --count "$count"
    fi
  done
  [ $smoke = 1 ] || echo "round $round of $rounds done" >&2
done

# Medians per case, metric and side; the ratio says how far we are ahead.
awk -v rounds="$rounds" '
  function median(key,   n, i, j, t, a) {
    n = cnt[key]
    for (i = 1; i <= n; i++) a[i] = val[key, i]
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    if (n % 2) return a[(n + 1) / 2]
    return (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function mrss(key,   n, i, j, t, a) {
    n = cnt[key]
    for (i = 1; i <= n; i++) a[i] = rss[key, i]
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return a[int((n + 1) / 2)] / 1024
  }
  $1 == "RESULT" {
    row = $2 SUBSEP $4
    if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
    key = row SUBSEP $3
    cnt[key]++; val[key, cnt[key]] = $5; rss[key, cnt[key]] = $6
  }
  END {
    printf "%-12s %-11s %14s %14s %7s %10s %10s\n", "case", "metric", "ours", "C client", "ratio", "RSS ours", "RSS C"
    for (r = 1; r <= rows; r++) {
      split(order[r], p, SUBSEP)
      o = p[1] SUBSEP p[2] SUBSEP "ours"; c = p[1] SUBSEP p[2] SUBSEP "cnats"
      mo = (o in cnt) ? median(o) : -1
      mc = (c in cnt) ? median(c) : -1
      ratio = "-"
      if (mo > 0 && mc > 0) ratio = sprintf("%.2f", p[2] ~ /_us$/ ? mc / mo : mo / mc)
      printf "%-12s %-11s %14s %14s %7s %10s %10s\n", p[1], p[2],
        mo < 0 ? "-" : sprintf("%.1f", mo), mc < 0 ? "-" : sprintf("%.1f", mc), ratio,
        mo < 0 ? "-" : sprintf("%.1f MiB", mrss(o)), mc < 0 ? "-" : sprintf("%.1f MiB", mrss(c))
    }
    printf "(median of %d rounds; ratio above 1.0: ours ahead)\n", rounds
  }' "$results"

exit $failed
