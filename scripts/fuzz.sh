#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on, leaks detected) and runs each for a bounded
# time from its seed corpus. Exits non-zero on a crash, a leak or a sanitizer
# report. QV_FUZZ_SECONDS sets the time per target (default 45).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${QV_FUZZ_SECONDS:-45}
jobs=${QV_FUZZ_JOBS:-3}
build=build/fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_SANITIZE=ON -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target qv_call_fuzz

for target in qv_call; do
  # New inputs go to a work corpus in the build folder; the seeds stay as they are.
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "=== fuzz $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/" "$work" "fuzz/corpus/$target"
done
