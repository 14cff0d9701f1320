#!/usr/bin/env bash
# Builds the release configuration and runs every NATS client benchmark case
# once with tiny counts, for both clients, so the benchmarks keep building and
# running; the figures mean nothing. Exits non-zero when a case fails.
set -euo pipefail
exec "$(dirname "$0")/bench.sh" --smoke --only nats "$@"
