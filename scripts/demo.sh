#!/usr/bin/env bash
# The main job: installs what the build needs, builds the library (Release),
# installs it into build/demo-prefix, compiles the example host program
# against the installed header and library through pkg-config, as a user's
# program would be, and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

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
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/host.c $(pkg-config --cflags --libs qvcore) \
  -Wl,-rpath,"$libdir" -o "$prefix/bin/qv_host"
echo "=== $prefix/bin/qv_host"
"$prefix/bin/qv_host"
