#!/usr/bin/env bash
# The long reliability runs behind one command, with their figures at the end:
#
#   1. the fuzzers, long: 10 million executions of each decoder and 30 minutes
#      of whole drains of fuzzed queue directories (scripts/fuzz.sh --long);
#   2. the reliability tests with their long counts: 10,000 enqueues by
#      writers killed at random moments, 100,000 messages between a writer
#      process and the real drain, 300,000 change signals at the idle launcher,
#      the hostile queue entries and the other-user checks (those need root).
#
#   scripts/stress.sh               both
#   scripts/stress.sh --tests-only  only 2.
#   scripts/stress.sh --fuzz-only   only 1.
#
# CI runs the same tests with short counts (scripts/test.sh) and each fuzzer
# for 20 seconds (scripts/fuzz.sh). docs/reliability.md has the figures of a
# run. The tests are built in build/ (ULVO_ZUVAV_BUILD overrides it), the
# fuzzers in build-fuzz/ (ULVO_ZUVAV_FUZZ_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=1
tests=1
case "${1:-}" in
  "") ;;
  --tests-only) fuzz=0 ;;
  --fuzz-only) tests=0 ;;
  *) echo "usage: $0 [--tests-only | --fuzz-only]" >&2; exit 2 ;;
esac

scripts/setup.sh
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0

if ((fuzz)); then
  start=$SECONDS
  scripts/fuzz.sh --long | tee -a "$report" || status=1
  echo "fuzzing took $((SECONDS - start)) s" >>"$report"
fi

if ((tests)); then
  build=${ULVO_ZUVAV_BUILD:-build}
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target reliability_tests
  start=$SECONDS
  ULVO_ZUVAV_RELIABILITY_LONG=1 "$build/tests/reliability_tests" --gtest_color=no | tee "$report.tests" || status=1
  grep -E '^\[figures\]|^\[  (PASSED|FAILED|SKIPPED) ' "$report.tests" >>"$report" || true
  rm -f "$report.tests"
  echo "reliability tests took $((SECONDS - start)) s" >>"$report"
fi

echo
echo "=== figures"
cat "$report"
exit "$status"
