#!/usr/bin/env bash
# Flakiness check: runs the whole test suite (main build, ASan+UBSan and TSan passes, as
# scripts/test.sh does) several times in a row while two busy loops keep both cores loaded.
# A test that fails here waits on the clock instead of an event: fix it at its cause.
#   scripts/stress-tests.sh [ROUNDS]   (default 3; extra ctest arguments via ZQ_CTEST_ARGS)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for _ in 1 2; do
  (while :; do :; done) &
  loops+=($!)
done

for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds, both cores busy =="
  # shellcheck disable=SC2086
  scripts/test.sh ${ZQ_CTEST_ARGS:-}
done
echo "== $rounds rounds passed under load =="
