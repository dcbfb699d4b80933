#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing, so a machine that has them all is left alone (and needs no root).
# apt-get shows its progress; it waits for another apt's lock (up to 15 min).
#
#   scripts/setup.sh             everything: build, tests, fuzzers, packages
#   scripts/setup.sh --run       only what building and running the agent needs
#   scripts/setup.sh --package   what building and checking the Debian packages needs
set -euo pipefail
mode=${1:-}

# Building the agent, the tool and the bundle, and running it (scripts/run.sh;
# with no desktop, its demo on a private Xvfb pressed with xdotool).
run_packages=(
  g++ cmake ninja-build pkg-config procps
  nlohmann-json3-dev libcli11-dev libxcb1-dev
  xvfb xauth xdotool x11-utils
)

# Building and checking the Debian packages (scripts/package.sh,
# scripts/check-package.sh): manual pages, lintian, the unit and entry
# checks, and the examples built against the installed -dev package.
package_packages=(
  dpkg-dev file lintian help2man desktop-file-utils dbus-daemon systemd
  libglib2.0-dev qt6-base-dev
)

# The tests, the fuzzers and the benchmarks (scripts/test.sh and .ci/run).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libsystemd-dev x11-xkb-utils x11-xserver-utils
  clang-16 libclang-rt-16-dev
  # Wayland desktops for the hot-key tests: KDE Plasma (KWin, its portal back
  # end, the portal front end; wayland-scanner and fake-input.xml build the
  # key injector) and sway with its virtual-keyboard client.
  kwin-wayland xdg-desktop-portal-kde libkf5globalaccel-bin xdg-desktop-portal
  libwayland-dev plasma-wayland-protocols dbus-daemon
  sway wtype
  # The scope tests and the install check's examples (GLib, Qt).
  systemd libglib2.0-dev qt6-base-dev
  # GNOME 43 headless and a real systemd user manager (tests/gnome,
  # tests/systemd): gnome-shell with gsd-media-keys, dconf's service and the
  # gsettings tool, and the user bus a user manager starts.
  gnome-shell gnome-settings-daemon dconf-service dconf-gsettings-backend libglib2.0-bin
  dbus-user-session util-linux
)

case "$mode" in
  "") packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  --run) packages=("${run_packages[@]}") ;;
  --package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  *) echo "usage: $0 [--run|--package]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $package "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} packages with apt-get: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  apt=($sudo apt-get -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
