#!/usr/bin/env bash
# Installs the test's npm packages from the lock file and runs the page test in headless Chromium.
#   tests/browser/run.sh PAGE_TEST_SERVER WEB_FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --silent
exec node page.test.mjs "$@"
