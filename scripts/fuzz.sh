#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each one, printing
# the executions and the crashes per target. Exit status 1 when any target
# crashed; the failing inputs are kept in <build>/fuzz-artifacts/.
#
#   scripts/fuzz.sh            20 seconds per target (CI)
#   scripts/fuzz.sh 600        600 seconds per target
#   scripts/fuzz.sh --long     10 million executions per decoder, 30 minutes of whole drains
#
# The build directory is build-fuzz (ULVO_ZUVAV_FUZZ_BUILD overrides it). Inputs
# the fuzzer finds interesting collect in <build>/fuzz-corpus/<target>, so a
# later run goes on from there; the committed seeds in fuzz/corpus/<target>
# are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
long=0
case "${1:-}" in
  "") ;;
  --long) long=1 ;;
  *[!0-9]* | 0) echo "usage: $0 [SECONDS | --long]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

scripts/setup.sh

# The library is written against std::expected, which libstdc++ 12 gives only
# to clang 16 or later (fuzz/CMakeLists.txt says why).
find_clang() {
  local version
  for version in 19 18 17 16; do
    if command -v "clang++-$version" >/dev/null &&
      compgen -G "/usr/lib/llvm-$version/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null; then
      echo "$version"
      return
    fi
  done
}
version=$(find_clang)
if [[ -z "$version" ]]; then
  echo "Installing: clang-16 libclang-rt-16-dev" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev \
    >/dev/null
  version=16
fi

build=${ULVO_ZUVAV_FUZZ_BUILD:-build-fuzz}
CC=clang-$version CXX=clang++-$version cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DULVO_ZUVAV_BUILD_FUZZERS=ON -DULVO_ZUVAV_BUILD_LAUNCHER=OFF -DULVO_ZUVAV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target message-decoder configuration-decoder queue-drain dbus-message >&2

# The drain target makes its directories here; a crash or a timeout skips its
# own clean-up, so the whole place goes at the end.
scratch="$build/fuzz-tmp"
rm -rf "$scratch"
mkdir -p "$scratch" "$build/fuzz-artifacts"
trap 'rm -rf "$scratch"' EXIT

summary=()
failed=0
for target in message-decoder configuration-decoder queue-drain dbus-message; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  # -timeout: an input that takes this long is a hang (a FIFO opened for
  # reading without O_NONBLOCK would be one), reported like a crash.
  options=(-timeout=10 -print_final_stats=1 "-artifact_prefix=$build/fuzz-artifacts/$target-")
  if ((long)) && [[ $target != queue-drain ]]; then
    options+=(-runs=10000000)
    budget="10M runs"
  elif ((long)); then
    options+=(-max_total_time=1800 -max_len=8192)
    budget="1800 s"
  else
    options+=("-max_total_time=$seconds")
    [[ $target == queue-drain ]] && options+=(-max_len=8192)
    budget="$seconds s"
  fi
  log="$build/fuzz-$target.log"
  echo "fuzzing $target ($budget)" >&2
  status=0
  TMPDIR="$PWD/$scratch" "$build/fuzz/$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=0
  if ((status != 0)); then
    crashes=1
    failed=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|queue-drain:|message-decoder:|configuration-decoder:|dbus-message:|artifact_prefix|Test unit written)' \
      "$log" >&2 || tail -20 "$log" >&2
  fi
  summary+=("$(printf '%-22s %10s %12s %8s' "$target" "$budget" "${executions:-?}" "$crashes")")
done

printf '%-22s %10s %12s %8s\n' target budget executions crashes
printf '%s\n' "${summary[@]}"
exit "$failed"
