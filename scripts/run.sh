#!/usr/bin/env bash
# The run command: installs what building and running need (only what is
# missing), builds the agent, assembles the bundle in build/bundle and starts
# the launcher agent on your desktop: on a Wayland session (WAYLAND_DISPLAY
# set) or an X display that answers. With neither, it runs a narrated demo on
# a private Xvfb instead (scripts/demo.sh).
#
#   scripts/run.sh          build and run
#   scripts/run.sh --help   this text
#
# The agent's log lines go to standard error; Ctrl+C stops it. To install it
# for good (start at login, logs in the journal), see "Install on a desktop"
# in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--help]" >&2; exit 2 ;;
esac

step() { printf '==> %s\n' "$*" >&2; }

step "Checking the build dependencies (apt-get installs any that are missing, showing its progress)"
scripts/setup.sh --run

# A fresh build directory builds no tests (their packages belong to
# scripts/test.sh); an existing one keeps its setting.
args=()
[[ -f build/CMakeCache.txt ]] || args+=(-DULVO_ZUVAV_BUILD_TESTS=OFF)
step "Configuring build/"
cmake -S . -B build -G Ninja "${args[@]}" >/dev/null
step "Building the agent, the tool and the bundle"
cmake --build build --target bundle ulvo-zuvav-control

launcher="build/bundle/Ulvo Zuvav.app/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"

if [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
  step "Starting the launcher on Wayland ($WAYLAND_DISPLAY); Ctrl+C stops it"
  exec "$launcher"
fi
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  step "Starting the launcher on $DISPLAY: press Super+Shift+Space; Ctrl+C stops it"
  exec "$launcher"
fi

step "No desktop here: running the demo on a private X server"
exec scripts/demo.sh build
