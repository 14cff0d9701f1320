#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on, leaks detected) and runs each for a bounded
# time from its seed corpus, several at once. Exits non-zero on a crash, a
# leak, a time-out or a sanitizer report.
#
#   scripts/fuzz.sh [target ...]   targets by name (json, nats_parser, ...);
#                                  default: every fuzz/*_fuzz.cc
#   QV_FUZZ_SECONDS   time per target (default 25)
#   QV_FUZZ_JOBS      targets run at once, and build jobs (default 2)
#
# A target's seeds are fuzz/corpus/<name>/ and stay as they are; what it finds
# goes to build/fuzz/corpus/<name>/, and a failing input to
# build/fuzz/<name>-crash-* (or leak-, timeout-), with the log beside it in
# build/fuzz/logs/. Keep a failing input, once fixed, in the seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${QV_FUZZ_SECONDS:-25}
jobs=${QV_FUZZ_JOBS:-2}
build=build/fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cc; do
    name=$(basename "$source" _fuzz.cc)
    targets+=("$name")
  done
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_SANITIZE=ON -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

logs="$build/logs"
mkdir -p "$logs"

run_one() { # name
  local name=$1 work="$build/corpus/$1" dict=()
  mkdir -p "$work"
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # The library's own log lines go to /dev/null (close_fd_mask); libFuzzer
  # and the sanitizers still report on the saved standard error. Debug lines
  # are on so that formatting outside bytes into them is fuzzed too.
  if QV_LOG_LEVEL=debug ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build/$name-" "${dict[@]}" "$work" "fuzz/corpus/$name" \
    >"$logs/$name.log" 2>&1; then
    echo "ok" >"$logs/$name.status"
  else
    echo "failed" >"$logs/$name.status"
  fi
}

echo "=== fuzz ${targets[*]}: ${seconds}s each, $jobs at once"
for name in "${targets[@]}"; do
  rm -f "$logs/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

status=0
for name in "${targets[@]}"; do
  if [ "$(cat "$logs/$name.status" 2>/dev/null)" = ok ]; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: ok, $runs runs"
  else
    echo "fuzz $name: FAILED (log: $logs/$name.log)"
    tail -n 60 "$logs/$name.log"
    status=1
  fi
done
exit $status
