#!/usr/bin/env bash
# Builds the Debian packages into dist/: ulvo-zuvav (the agent in its bundle,
# the tool, the user service, the autostart entry) and ulvo-zuvav-dev (the
# control library for main applications). Release build in build-package/,
# configured with the prefix /usr; dependencies come from the binaries.
#
#   scripts/package.sh            then: sudo apt-get install ./dist/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

scripts/setup.sh --package
build=build-package
args=()
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DULVO_ZUVAV_BUILD_TESTS=OFF "${args[@]}" >/dev/null
echo "Building the release binaries in $build/" >&2
cmake --build "$build"
echo "Making the packages" >&2
rm -rf "$build/cpack" dist
(cd "$build" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
mkdir -p dist
cp "$build"/cpack/*.deb dist/
ls -1 dist/*.deb
