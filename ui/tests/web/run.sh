#!/usr/bin/env bash
# Runs the web shell's browser tests: the real program (TOVINFENN) serving the
# page to headless Chromium, with a loopback seeder (TVF_SEEDER). Installs
# the page tests' npm dependencies first when they are missing. Arguments
# name the test files to run (all by default).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

for v in TOVINFENN TVF_SEEDER; do
  if [ ! -x "${!v:-}" ]; then
    echo "run.sh: $v must name the built program" >&2
    exit 1
  fi
done
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "run.sh: chromium is missing at ${CHROMIUM:-/usr/bin/chromium} (install the test packages: scripts/deps.sh --test)" >&2
  exit 1
fi
if [ ! -d ../node_modules/playwright-core ]; then
  (cd .. && npm ci --no-audit --no-fund)
fi
if [ $# -eq 0 ]; then set -- ./*.test.mjs; fi
exec node --test --test-concurrency=1 --test-timeout=600000 --test-reporter=tap "$@"
