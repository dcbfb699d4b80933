#!/usr/bin/env bash
# A narrated end-to-end run on a private Xvfb, in a throw-away home: the real
# launcher from the bundle, real key presses through XTEST (xdotool), the demo
# main application and ulvo-zuvav-control as the other side.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bundle="$PWD/$build/bundle/Ulvo Zuvav.app"
launcher="$bundle/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"
tool="$PWD/$build/tools/ulvo-zuvav-control"

work=$(mktemp -d)
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
# Nothing of the demo reaches your session's bus or user manager.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pkill -TERM -f "$bundle/Contents/Linux/" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (10 s at most)
  for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for \"$2\" in $1" >&2
  # The launcher's own account of what went wrong, before cleanup removes it.
  if [[ -s "$work/launcher.log" ]]; then echo "--- the launcher's log:" >&2; cat "$work/launcher.log" >&2; fi
  return 1
}
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

step "Starting a private X server"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 3>"$work/display" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
echo "DISPLAY=$DISPLAY"

step "Starting the launcher agent from the bundle"
"$launcher" 2>"$work/launcher.log" &
launcher_pid=$!
pids+=("$launcher_pid")
wait_for "$work/launcher.log" "Global shortcut registered"
cat "$work/launcher.log"
store="$HOME/Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav/UlvoZuvavControl"

step "Pressing Super+Shift+Space: the main application is not running, so the launcher starts it"
xdotool key super+shift+space
wait_for "$work/launcher.log" "Exact app launch completed"
wait_for "$store/demo-app.log" "toggle"
tail -n 2 "$work/launcher.log"
echo "main application took: $(tail -n 1 "$store/demo-app.log")"

step "Pressing again: the application runs, so the toggle is delivered without a launch"
xdotool key super+shift+space
wait_for "$work/launcher.log" "Toggle delivered to the running app; launch skipped"
tail -n 2 "$work/launcher.log"
for _ in $(seq 100); do [[ $(count "$store/demo-app.log" toggle) -ge 2 ]] && break; sleep 0.05; done
echo "main application has taken $(count "$store/demo-app.log" toggle) toggles"

step "Changing the shortcut to Alt+Super+Space (what the main application does)"
"$tool" set-shortcut option-command-space
wait_for "$work/launcher.log" "Shortcut configuration applied"
xdotool key super+shift+space   # the old chord no longer fires
xdotool key alt+super+space
for _ in $(seq 100); do [[ $(count "$store/demo-app.log" toggle) -ge 3 ]] && break; sleep 0.05; done
echo "after the old chord and the new one: $(count "$store/demo-app.log" toggle) toggles in all"

step "Stopping: the main application's \"quit and stop the launcher\" (SIGUSR1) runs the two-step stop handshake"
pkill -USR1 -f "$bundle/Contents/Linux/Ulvo Zuvav"
status=0
wait "$launcher_pid" || status=$?
grep -E "acknowledged|Verified" "$work/launcher.log"
echo "launcher exit status: $status"
step "Done"
exit "$status"
