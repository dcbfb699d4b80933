#!/usr/bin/env bash
# Builds the Debian packages into dist/: ulvo-zuvav (the agent in its bundle,
# its command, the tool, the user service, the autostart entry, sway's
# snippet), ulvo-zuvav-demo-app (the stand-in main application),
# ulvo-zuvav-dev (the control library for main applications) and their
# -dbgsym packages. Release build in build-package/ (kept and reused),
# configured with the prefix /usr and Debian's build flags; dependencies come
# from the binaries. lintian checks every package.
#
#   scripts/package.sh            then: sudo apt-get install ./dist/ulvo-zuvav_*.deb ./dist/ulvo-zuvav-demo-app_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

scripts/setup.sh --package
build=build-package
args=()
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Debian's flags: debug information (split off into -dbgsym), fortified
# functions, stack protector, read-only relocations bound at load.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DULVO_ZUVAV_BUILD_TESTS=OFF "${args[@]}" >/dev/null
echo "Building the release binaries in $build/" >&2
cmake --build "$build"
echo "Making the packages" >&2
rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
# Only this script's own files in dist/ are replaced.
mkdir -p dist
rm -f dist/ulvo-zuvav_*.deb dist/ulvo-zuvav-*.deb dist/ulvo-zuvav-*.ddeb
cp "$build"/cpack/*.deb "$build"/cpack/*.ddeb dist/
# CPack (3.25) writes the -dbgsym packages' md5sums with its own build paths
# and does not mark them as generated: they are re-made here the way Debian's
# own tools make them (sums of the packaged files, Auto-Built-Package, the
# documentation of the package they belong to).
for ddeb in dist/ulvo-zuvav*.ddeb; do
  root="$build/cpack/repack"
  rm -rf "$root"
  dpkg-deb -R "$ddeb" "$root"
  package=$(sed -n 's/^Package: //p' "$root/DEBIAN/control")
  sed -i '/^Auto-Built-Package:/d; /^$/d' "$root/DEBIAN/control"
  echo "Auto-Built-Package: debug-symbols" >>"$root/DEBIAN/control"
  mkdir -p "$root/usr/share/doc"
  ln -s "${package%-dbgsym}" "$root/usr/share/doc/$package"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$ddeb" >/dev/null
  rm -rf "$root"
done
echo "Checking the packages with lintian" >&2
# A warning fails the build as an error does; the packages' own overrides
# (packaging/debian/lintian-overrides.in) say why each is there.
lintian --fail-on error,warning dist/ulvo-zuvav*.deb dist/ulvo-zuvav*.ddeb
ls -1 dist/ulvo-zuvav*
