#!/usr/bin/env bash
# CI: builds the Debian packages (lintian-clean, scripts/package.sh), installs
# them with apt, checks the installed unit (systemd-analyze verify), the
# autostart entry (desktop-file-validate), the commands and their manual
# pages; builds a main application against the -dev package (CMake and
# pkg-config, and with the JSON library's files hidden, as on a machine
# without them); runs the installed agent end to end on a private Xvfb in a
# fresh home (a press starts the stand-in main application). Then it follows
# the README's developer path as written: a product of its own
# (examples/product-main-app) is built against the -dev package, packaged
# with CPack and installed in place of the stand-in, and a press starts it.
# Removing the product leaves the package system consistent; a purge leaves
# none of the packages' files, while the user's store stays.
#
# Needs root (apt-get). It refuses to run when any of its packages is already
# installed: it would remove them at the end. apt waits for another apt's
# lock instead of failing.
set -euo pipefail
cd "$(dirname "$0")/.."

ours=(ulvo-zuvav ulvo-zuvav-demo-app ulvo-zuvav-dev example-notes
  ulvo-zuvav-dbgsym ulvo-zuvav-demo-app-dbgsym ulvo-zuvav-dev-dbgsym)
installed=()
for package in "${ours[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed\|ok config-files\|ok half'; then
    installed+=("$package")
  fi
done
if ((${#installed[@]})); then
  echo "check-package: refusing to run: ${installed[*]} already installed here, and this check installs and" \
    "purges them; remove them first (sudo apt-get purge ${installed[*]})" >&2
  exit 1
fi

# The README's developer path builds in build-notes/, removed at the end.
[[ ! -e build-notes ]] || { echo "check-package: refusing to run: build-notes/ exists and would be removed" >&2; exit 1; }

# Root needs no sudo (and a CI container may have none); the README's lines,
# run by child shells, see the same.
sudo() { if [[ $(id -u) -eq 0 ]]; then "$@"; else command sudo "$@"; fi; }
export -f sudo
work=$(mktemp -d)
# Every apt-get below, the README's own lines included, waits for the lock.
printf 'DPkg::Lock::Timeout "900";\n' >"$work/apt.conf"
export APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive
pids=()
installed_here=0
# What this check installed goes again, also when a step fails.
purge_ours() {
  local remaining=() package
  for package in "${ours[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed\|ok config-files\|ok half' &&
      remaining+=("$package")
  done
  ((${#remaining[@]} == 0)) || sudo apt-get purge -y -qq "${remaining[@]}" >/dev/null
  installed_here=0
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  ((installed_here == 0)) || purge_ours || true
  rm -rf "$work" build-notes
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (20 s at most)
  for _ in $(seq 400); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "--- $1:" >&2; cat "$1" >&2 || true
  fail "timed out waiting for \"$2\" in $1"
}
# The sh block that follows the line <!-- $1 --> in README.md.
readme_block() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' README.md
}

scripts/package.sh
[[ -n "$(readme_block developer-path-build)" && -n "$(readme_block developer-path-press)" ]] ||
  fail "README.md lacks the developer path's blocks"

echo "==> Installing the packages with apt" >&2
installed_here=1
sudo apt-get install -y -qq ./dist/ulvo-zuvav_*.deb ./dist/ulvo-zuvav-demo-app_*.deb ./dist/ulvo-zuvav-dev_*.deb \
  >/dev/null
mapfile -t files < <(dpkg -L ulvo-zuvav ulvo-zuvav-demo-app ulvo-zuvav-dev | sort -u)

prefix="/usr/lib/ulvo-zuvav/Ulvo Zuvav.app"
launcher="$prefix/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"
unit=/usr/lib/systemd/user/ulvo-zuvav-launcher.service
entry=/etc/xdg/autostart/ulvo-zuvav-launcher.desktop
for path in "$launcher" "$prefix/Contents/Linux/Ulvo Zuvav" "$prefix/Contents/Info.desktop" \
  /usr/bin/ulvo-zuvav-control /usr/bin/ulvo-zuvav-launcher "$unit" "$entry" /etc/sway/config.d/ulvo-zuvav-launcher \
  /usr/lib/systemd/user/graphical-session.target.wants/ulvo-zuvav-launcher.service \
  /usr/include/UlvoZuvavControl/UlvoZuvavControl.hpp /usr/include/UlvoZuvavControl/UlvoZuvavStopHandshake.hpp \
  /usr/share/UlvoZuvavControl/Ulvo_Zuvav.entitlements /usr/bin/ulvo-zuvav-embed-entitlements; do
  [[ -e "$path" ]] || fail "not installed: $path"
done
# Every program on PATH has its manual page.
for program in $(dpkg -L ulvo-zuvav ulvo-zuvav-dev | grep '^/usr/bin/'); do
  [[ -f "/usr/share/man/man1/$(basename "$program").1.gz" ]] || fail "no manual page for $program"
done

# libxcb is loaded at run time by the X11 back end: no link names it, so
# the package must.
dpkg-query -W -f '${Depends}\n' ulvo-zuvav | grep -q 'libxcb1' || fail "the runtime package does not depend on libxcb1"

echo "==> Checking the commands, the unit, the autostart entry and sway's snippet" >&2
# The command on PATH is the nested launcher; asking it touches nothing.
[[ "$(HOME=/nonexistent DISPLAY= timeout 10 ulvo-zuvav-launcher --version)" == "ulvo-zuvav-launcher "* ]] ||
  fail "ulvo-zuvav-launcher --version"
[[ "$(readlink -f /usr/bin/ulvo-zuvav-launcher)" == "$launcher" ]] || fail "ulvo-zuvav-launcher is not the launcher"
status=0; timeout 10 ulvo-zuvav-launcher --bogus 2>/dev/null || status=$?
[[ $status -eq 2 ]] || fail "ulvo-zuvav-launcher --bogus exited with $status, not 2"
timeout 10 ulvo-zuvav-embed-entitlements --help | grep -q '^Usage: ulvo-zuvav-embed-entitlements' ||
  fail "ulvo-zuvav-embed-entitlements --help"
grep -qx 'exec ulvo-zuvav-launcher' /etc/sway/config.d/ulvo-zuvav-launcher || fail "sway's snippet does not start it"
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

echo "==> The -dev package alone: the JSON library's files hidden" >&2
# A private mount namespace: empty directories over every place the JSON
# library's headers and CMake package live, so find_package(UlvoZuvavControl)
# and the build see a machine without it. Nothing outside this process sees
# the mounts, and they end with it.
hide=()
for dir in /usr/include/nlohmann /usr/share/cmake/nlohmann_json /usr/lib/cmake/nlohmann_json \
  /usr/share/pkgconfig/nlohmann_json.pc /usr/lib/*/cmake/nlohmann_json /usr/share/cmake-*/nlohmann_json; do
  [[ -e "$dir" ]] && hide+=("$dir")
done
mkdir "$work/empty" && : >"$work/empty-file"
timeout 300 unshare -m bash -euc '
  work=$1; shift
  for path in "$@"; do
    if [[ -d $path ]]; then mount --bind "$work/empty" "$path"; else mount --bind "$work/empty-file" "$path"; fi
  done
  [[ ! -e /usr/include/nlohmann/json.hpp ]] || { echo "the JSON library is still visible" >&2; exit 1; }
  cmake -S tests/consumer -B "$work/standalone" -G Ninja >"$work/standalone.log" 2>&1 &&
    cmake --build "$work/standalone" >>"$work/standalone.log" 2>&1 ||
    { cat "$work/standalone.log" >&2; exit 1; }
  "$work/standalone/consumer" >/dev/null
' bash "$work" "${hide[@]}" || fail "find_package(UlvoZuvavControl) needs more than the -dev package"

echo "==> Running the installed agent on a private X server, in a fresh home" >&2
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
# No user bus: the installed agent must not reach the session this runs in.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
unset WAYLAND_DISPLAY SWAYSOCK XDG_STATE_HOME
mkdir -p "$HOME"
timeout 600 Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 3>"$work/display" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

start_launcher() {  # start_launcher LOG: the command on PATH, as sway's snippet runs it
  timeout 300 ulvo-zuvav-launcher 2>"$1" &
  launcher_pid=$!
  pids+=("$launcher_pid")
  wait_for "$1" "Global shortcut registered"
}
stop_launcher() {  # SIGTERM runs its shut-down sequence: exit status 0
  kill -TERM "$launcher_pid" 2>/dev/null || true
  local status=0
  wait "$launcher_pid" || status=$?
  [[ $status -eq 0 ]] || { cat "$1" >&2; fail "launcher exit status $status"; }
}
running_main_application() {  # the pid of the installed main application EXECUTABLE
  for _ in $(seq 400); do
    local pid
    for pid in $(pgrep -u "$(id -u)" -f "^$prefix/Contents/Linux/" || true); do
      [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$1" ]] && { echo "$pid"; return 0; }
    done
    sleep 0.05
  done
  return 1
}

start_launcher "$work/launcher.log"
store="$HOME/Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav/UlvoZuvavControl"
timeout 20 xdotool key super+shift+space
wait_for "$work/launcher.log" "Global shortcut received"
# Any copy of the stand-in this user runs counts as running (its identifier
# is the installed one): on a machine that also runs the tests, one may be up.
for _ in $(seq 400); do
  grep -qF -e "Exact app launch completed" -e "launch skipped" "$work/launcher.log" && break
  sleep 0.05
done
if grep -qF "launch skipped" "$work/launcher.log"; then
  other=$(pgrep -u "$(id -u)" -f 'Contents/Linux/Ulvo Zuvav$' | head -n1) ||
    { cat "$work/launcher.log" >&2; fail "the launcher skipped the launch with no main application running"; }
  echo "note: another copy of the stand-in (pid $other) runs for this user, so the press did not launch the" \
    "installed one; the product's own identifier below is not shared" >&2
else
  wait_for "$work/launcher.log" "Exact app launch completed"
  wait_for "$store/demo-app.log" '"kind":"toggle"'
  app_pid=$(running_main_application "$prefix/Contents/Linux/Ulvo Zuvav") ||
    fail "the installed stand-in main application is not running"
  kill -TERM "$app_pid"
  for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
fi
stop_launcher "$work/launcher.log"

echo "==> The README's developer path: a product's own main application in place of the stand-in" >&2
# Run as written, from the repository root (build-notes/ is removed on exit).
bash -euo pipefail -c "$(readme_block developer-path-build)" >"$work/developer-path.log" 2>&1 ||
  { cat "$work/developer-path.log" >&2; fail "the README's developer path failed"; }
dpkg-query -W -f '${Status}' ulvo-zuvav-demo-app 2>/dev/null | grep -q 'ok installed' &&
  fail "the product's package did not replace the stand-in"
dpkg-query -W -f '${Provides}\n' example-notes | grep -q ulvo-zuvav-main-application ||
  fail "the product's package does not provide ulvo-zuvav-main-application"
grep -qx 'X-Bundle-Executable=Contents/Linux/example-notes' "$prefix/Contents/Info.desktop" ||
  fail "the installed manifest does not name the product's executable"
start_launcher "$work/launcher-product.log"
bash -euo pipefail -c "$(readme_block developer-path-press)" >"$work/developer-press.log" 2>&1 ||
  { cat "$work/developer-press.log" "$work/launcher-product.log" >&2; fail "the README's press failed"; }
product_pid=$(running_main_application "$prefix/Contents/Linux/example-notes") ||
  { cat "$work/launcher-product.log" >&2; fail "a press did not start the product's executable"; }
wait_for "$HOME/.local/state/example-notes/messages" toggle
kill -TERM "$product_pid"
for _ in $(seq 200); do kill -0 "$product_pid" 2>/dev/null || break; sleep 0.05; done
stop_launcher "$work/launcher-product.log"

echo "==> Removing the product" >&2
mapfile -t product_files < <(dpkg -L example-notes | sort -u)
sudo apt-get remove -y -qq example-notes >/dev/null
# Whatever apt removed with it, what is left is consistent.
sudo apt-get check -qq || fail "apt-get check failed after removing the product"
[[ -z "$(dpkg --audit)" ]] || { dpkg --audit >&2; fail "dpkg --audit after removing the product"; }
for path in "${product_files[@]}"; do
  [[ -d "$path" && ! -L "$path" ]] && continue
  [[ -e "$path" ]] && fail "removing the product left $path"
done
# The agent needs a main application: it goes with the product rather than
# stay with a bundle that names nothing to start (as the README says).
if dpkg-query -W -f='${Status}' ulvo-zuvav 2>/dev/null | grep -q 'ok installed'; then
  fail "ulvo-zuvav stayed installed without a main application"
fi

echo "==> Purging the packages" >&2
purge_ours
left=()
for path in "${files[@]}"; do
  # Directories the system shares (/usr, /etc/xdg, ...) stay, empty or not.
  [[ -d "$path" && ! -L "$path" ]] && continue
  [[ -e "$path" || -L "$path" ]] && left+=("$path")
done
[[ -e /usr/lib/ulvo-zuvav ]] && left+=(/usr/lib/ulvo-zuvav)
((${#left[@]} == 0)) || { printf '  %s\n' "${left[@]}" >&2; fail "purge left files behind"; }
[[ -d "$store" ]] || fail "the user's store went with the packages"
echo "package check: lintian-clean, installed, ran end to end, a product replaced the stand-in, purged cleanly"
