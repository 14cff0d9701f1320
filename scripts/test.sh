#!/usr/bin/env bash
# Builds everything and runs every test: a Release build with a benchmark
# smoke run, a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
# a ThreadSanitizer build of the threaded code's tests, and every fuzz target
# for a short while. Exits non-zero on any failure. Build folders:
# build/release, build/asan, build/tsan and build/fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash examples/deployment/install.sh
jobs=$(nproc)
status=0
# The builds take about 3 GB (release, sanitizers, fuzz) besides the compiler
# cache; a run that stops on a full disk then says what it started with.
echo "=== disk: $(df -h --output=avail . | tail -1 | tr -d ' ') free in $root"

run_suite() { # name, build dir, ctest name filter (empty: all), targets (empty: all), cmake args...
  local name=$1 dir=$2 filter=$3 targets=$4
  shift 4
  echo "=== $name: configure and build"
  cmake -S . -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # the target list splits on purpose
  cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
  echo "=== $name: tests"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 ${filter:+-R "$filter"}; then
    status=1
  fi
}

run_suite release build/release "" "" -DCMAKE_BUILD_TYPE=Release
echo "=== benchmark smoke run"
bash scripts/bench_smoke.sh --no-build || status=1
run_suite asan build/asan "" "" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
# ThreadSanitizer over the code that runs threads of its own: the task runtime,
# the NATS client, the handle table and host threads on one client; only their
# binaries are built.
run_suite tsan build/tsan "^(platform_test|nats_.*|capi_test|capi_threads_test)$" \
  "platform_test nats_test nats_integration_test nats_peer_test capi_test capi_threads_test" -DCMAKE_BUILD_TYPE=Debug \
  -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
# Every fuzz target for a short while, as many at once as there are cores (about
# a minute in all on 8); QV_FUZZ_SECONDS sets the time per target.
echo "=== fuzz"
QV_FUZZ_JOBS=$jobs bash scripts/fuzz.sh || status=1
exit $status
