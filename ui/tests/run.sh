#!/usr/bin/env bash
# Runs the page tests in headless Chromium. Installs the test's own npm
# dependencies first when they are missing. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

if ! command -v node >/dev/null 2>&1; then
  echo "run.sh: node is missing (install the test packages: scripts/deps.sh --test)" >&2
  exit 1
fi
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "run.sh: chromium is missing at ${CHROMIUM:-/usr/bin/chromium} (install the test packages: scripts/deps.sh --test)" >&2
  exit 1
fi
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund
fi

mkdir -p artifacts
# One test file at a time: each starts its own browser, and the machine is small.
exec node --test --test-concurrency=1 --test-timeout=180000 --test-reporter=tap ./*.test.mjs
