#!/usr/bin/env bash
# Kills `tovinfenn --headless` at random moments while a user adds, stops,
# resumes and removes downloads from a rate-limited loopback seeder, and
# counts after each restart what was lost, what came back after its removal,
# what runs after a stop, which finished files are not whole and whether the
# list could be read. Removed downloads are added again once a restart showed
# them gone, so every round has work. Run on demand, not as a test:
#   bench/kill_loop.sh [rounds] [build folder]
# (the test suite runs 20 rounds of the same.)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-120}"
build="${2:-build}"
ninja -C "$build" app_tests tovinfenn >/dev/null
TVF_KILL_ROUNDS="$rounds" "$build/tests/app/app_tests" \
    --gtest_filter=Durability.KilledAtRandomMomentsLosesNothingAcknowledged 2>&1 |
    grep -E "kill rounds:|Failure|lost|came back|not whole|runs after|can't be read|OK \]|FAILED" || true
