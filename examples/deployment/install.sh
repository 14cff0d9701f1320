#!/usr/bin/env bash
# Installs the deployment's packages from its lock file (npm ci), once per
# version of the lock: a stamp in node_modules marks what is installed.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.qv-$(sha256sum package-lock.json | cut -c1-16)
[ -f "$stamp" ] && exit 0
npm ci --silent --no-audit --no-fund >/dev/null
touch "$stamp"
