#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
#
#   scripts/test.sh                         normal build in build/
#   scripts/test.sh --sanitize address,undefined   in build-address-undefined/
#   scripts/test.sh --sanitize thread              in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while (($#)); do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --sanitize=*) sanitize="${1#*=}"; shift ;;
    *) echo "usage: $0 [--sanitize address,undefined|thread]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh

build=build
# The plain build compiles the benchmarks too (they are run by scripts/bench.sh),
# so that a change to what they use cannot leave them broken unnoticed.
args=(-DULVO_ZUVAV_BUILD_BENCHMARKS=ON)
if [[ -n "$sanitize" ]]; then
  args=()
  build="build-${sanitize//,/-}"
  args+=("-DULVO_ZUVAV_SANITIZE=${sanitize//,/;}" -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$build" -G Ninja -DULVO_ZUVAV_BUILD_TESTS=ON "${args[@]}" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
