#!/usr/bin/env bash
# The run command: installs what is missing, builds, assembles the bundle and
# starts the launcher agent on your X display. Without a display it runs a
# narrated demo on a private Xvfb instead (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null

launcher="build/bundle/Ulvo Zuvav.app/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  echo "Starting the launcher on $DISPLAY: press Super+Shift+Space; Ctrl+C stops it." >&2
  exec "$launcher"
fi

echo "No X display here: running the demo on a private X server." >&2
exec scripts/demo.sh build
