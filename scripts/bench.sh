#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark in bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3
for bench in "$build"/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
