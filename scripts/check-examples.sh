#!/usr/bin/env bash
# Builds the example main applications in examples/ against an installed
# prefix and runs each as a main application would run: a toggle queued
# before it starts is printed at start, one queued and posted by
# ulvo-zuvav-control while it runs is printed on the signal, and SIGTERM ends
# it with exit status 0.
#
#   scripts/check-examples.sh BUILD-DIR PREFIX   (called by scripts/check-install.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
prefix=${2:?installed prefix}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "examples check: $*" >&2; exit 1; }
tool="$prefix/bin/ulvo-zuvav-control"
[[ -x "$tool" ]] || tool="$build/tools/ulvo-zuvav-control"

# Bounded: a broken example fails the check instead of hanging it.
wait_for() {
  local file=$1 text=$2 count=${3:-1}
  for _ in $(seq 600); do
    (( $(grep -cxF -- "$text" "$file" 2>/dev/null || true) >= count )) && return 0
    sleep 0.05
  done
  return 1
}

for example in glib-main-app qt-main-app; do
  echo "==> examples/$example" >&2
  cmake -S "examples/$example" -B "$work/$example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$example" >/dev/null
  # A home and a runtime directory of its own, shared with the tool only.
  mkdir -m 0700 "$work/$example-home" "$work/$example-run"
  export HOME="$work/$example-home" XDG_RUNTIME_DIR="$work/$example-run" QT_QPA_PLATFORM=offscreen
  "$tool" enqueue launcher-to-app toggle >/dev/null
  out="$work/$example.out" err="$work/$example.err"
  "$work/$example/$example" >"$out" 2>"$err" &
  pid=$!
  pids+=("$pid")
  wait_for "$err" "$example: reading launcher-to-app" || { cat "$err" >&2; fail "$example did not start"; }
  wait_for "$out" toggle 1 || fail "$example did not print the toggle queued before it started"
  "$tool" enqueue launcher-to-app toggle >/dev/null
  "$tool" post
  wait_for "$out" toggle 2 || { cat "$out" "$err" >&2; fail "$example did not print the toggle sent while it ran"; }
  # It holds the reader lock while it runs.
  # Read whole before matching: grep -q would stop reading at the match, and
  # the tool's write of its next line would then fail the pipe.
  described=$("$tool" status)
  grep -qx "launcher-to-app reader: pid $pid" <<<"$described" || { echo "$described" >&2; fail "$example does not hold the reader lock"; }
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || { cat "$err" >&2; fail "$example exited with $status on SIGTERM"; }
  [[ $(cat "$out") == $'toggle\ntoggle' ]] || { cat "$out" >&2; fail "$example printed more than its two toggles"; }
done
echo "examples check: the GLib and Qt main applications read the toggles and ended cleanly on SIGTERM"
