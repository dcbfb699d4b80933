#!/usr/bin/env bash
# CI: builds the Debian packages, installs them with apt, checks the installed
# unit (systemd-analyze verify) and autostart entry (desktop-file-validate),
# builds a main application against the -dev package (CMake and pkg-config),
# runs the installed agent end to end on a private Xvfb in a fresh home (a
# press starts the installed main application, whose stop handshake ends the
# launcher), then purges them and checks that none of their files is left
# while the user's store stays. Needs root (apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/package.sh
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (20 s at most)
  for _ in $(seq 400); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "--- $1:" >&2; cat "$1" >&2 || true
  fail "timed out waiting for \"$2\" in $1"
}

echo "==> Installing the packages with apt" >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq ./dist/*.deb >/dev/null
mapfile -t files < <(dpkg -L ulvo-zuvav ulvo-zuvav-dev | sort -u)

prefix="/usr/lib/ulvo-zuvav/Ulvo Zuvav.app"
launcher="$prefix/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"
unit=/usr/lib/systemd/user/ulvo-zuvav-launcher.service
entry=/etc/xdg/autostart/ulvo-zuvav-launcher.desktop
for path in "$launcher" "$prefix/Contents/Linux/Ulvo Zuvav" "$prefix/Contents/Info.desktop" \
  /usr/bin/ulvo-zuvav-control "$unit" "$entry" \
  /usr/lib/systemd/user/graphical-session.target.wants/ulvo-zuvav-launcher.service \
  /usr/include/UlvoZuvavControl/UlvoZuvavControl.hpp /usr/include/UlvoZuvavControl/UlvoZuvavStopHandshake.hpp \
  /usr/share/UlvoZuvavControl/Ulvo_Zuvav.entitlements /usr/bin/ulvo-zuvav-embed-entitlements; do
  [[ -e "$path" ]] || fail "not installed: $path"
done

# libxcb is loaded at run time by the X11 back end: no link names it, so
# the package must.
dpkg-query -W -f '${Depends}\n' ulvo-zuvav | grep -q 'libxcb1' || fail "the runtime package does not depend on libxcb1"

echo "==> Checking the unit and the autostart entry" >&2
mkdir -m 0700 "$work/run"
XDG_RUNTIME_DIR="$work/run" timeout 60 systemd-analyze --user verify "$unit" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify failed"; }
# It reports a bad setting as a warning and still succeeds: any output fails.
[[ ! -s "$work/verify.log" ]] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warned"; }
desktop-file-validate "$entry" || fail "desktop-file-validate failed"
grep -qx 'X-systemd-skip=true' "$entry" || fail "the autostart entry would be run by systemd's generator too"

echo "==> Building a main application against the installed -dev package" >&2
cmake -S tests/consumer -B "$work/consumer" -G Ninja >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" >/dev/null
g++ -o "$work/consumer-pc" tests/consumer/consumer.cpp $(pkg-config --cflags --libs UlvoZuvavControl)
"$work/consumer-pc" >/dev/null
# The installed entitlements, reached through the .pc file, make a program
# that resolves the group container.
[[ -f "$(pkg-config --variable=entitlements UlvoZuvavControl)" ]] || fail "the .pc file names no installed entitlements"
"$(pkg-config --variable=embed_entitlements UlvoZuvavControl)" >"$work/entitlements.c"
cc -c -o "$work/entitlements.o" "$work/entitlements.c"
g++ -o "$work/consumer-entitled-pc" tests/consumer/consumer-entitled.cpp "$work/entitlements.o" \
  $(pkg-config --cflags --libs UlvoZuvavControl)
mkdir -m 0700 "$work/entitled-home" "$work/entitled-run"
HOME="$work/entitled-home" XDG_RUNTIME_DIR="$work/entitled-run" "$work/consumer-entitled-pc" >/dev/null

echo "==> Running the installed agent on a private X server, in a fresh home" >&2
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
# No user bus: the installed agent must not reach the session this runs in.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
unset WAYLAND_DISPLAY
mkdir -p "$HOME"
timeout 300 Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 3>"$work/display" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

timeout 120 "$launcher" 2>"$work/launcher.log" &
launcher_pid=$!
pids+=("$launcher_pid")
wait_for "$work/launcher.log" "Global shortcut registered"
store="$HOME/Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav/UlvoZuvavControl"
timeout 20 xdotool key super+shift+space
wait_for "$work/launcher.log" "Exact app launch completed"
wait_for "$store/demo-app.log" '"kind":"toggle"'
app_pid=$(pgrep -u "$(id -u)" -f "^$prefix/Contents/Linux/Ulvo Zuvav\$" | head -n1) ||
  fail "the installed main application is not running"
[[ "$(readlink "/proc/$app_pid/exe")" == "$prefix/Contents/Linux/Ulvo Zuvav" ]] ||
  fail "the running main application is not the installed one"
# Its "quit and stop the launcher" (SIGUSR1; a plain quit leaves the launcher
# running) runs the stop handshake, which ends the launcher with status 0.
kill -USR1 "$app_pid"
status=0
wait "$launcher_pid" || status=$?
[[ $status -eq 0 ]] || { cat "$work/launcher.log" >&2; fail "launcher exit status $status"; }
grep -qF "Verified termination request received" "$work/launcher.log" || fail "no verified termination"
for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done

echo "==> Purging the packages" >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq ulvo-zuvav ulvo-zuvav-dev >/dev/null
left=()
for path in "${files[@]}"; do
  # Directories the system shares (/usr, /etc/xdg, ...) stay, empty or not.
  [[ -d "$path" && ! -L "$path" ]] && continue
  [[ -e "$path" || -L "$path" ]] && left+=("$path")
done
[[ -e /usr/lib/ulvo-zuvav ]] && left+=(/usr/lib/ulvo-zuvav)
((${#left[@]} == 0)) || { printf '  %s\n' "${left[@]}" >&2; fail "purge left files behind"; }
[[ -d "$store" ]] || fail "the user's store went with the packages"
echo "package check: installed, verified, ran end to end, purged cleanly"
