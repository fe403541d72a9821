#!/usr/bin/env bash
# Installs the tests' npm packages from the lock file and runs one browser test in headless Chromium.
#   tests/browser/run.sh TEST.mjs SERVER_PROGRAM FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --silent
exec node "$@"
