#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing, so a machine that has them all is left alone (and needs no root).
#
#   scripts/setup.sh             everything: build, tests, fuzzers, packages
#   scripts/setup.sh --run       only what building and running the agent needs
#   scripts/setup.sh --package   what building the Debian packages needs
set -euo pipefail
mode=${1:-}

packages=(
  g++ cmake ninja-build pkg-config procps
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libsystemd-dev libcli11-dev
  libxcb1-dev
  xvfb xauth xdotool x11-utils x11-xkb-utils x11-xserver-utils
  clang-16 libclang-rt-16-dev
  # Wayland desktops for the hot-key tests: KDE Plasma (KWin, its portal back
  # end, the portal front end; wayland-scanner and fake-input.xml build the
  # key injector) and sway with its virtual-keyboard client.
  kwin-wayland xdg-desktop-portal-kde libkf5globalaccel-bin xdg-desktop-portal
  libwayland-dev plasma-wayland-protocols dbus-daemon
  sway wtype
)

# The package check and the scope tests.
packages+=(dpkg-dev file desktop-file-utils dbus-daemon systemd)

# The example main applications (examples/), built against the installed
# library by the install check: one on GLib's loop, one on Qt's.
packages+=(libglib2.0-dev qt6-base-dev)

# Needed only by the tests, the fuzzers, the benchmarks or the packaging.
not_for_running=(clang-16 libclang-rt-16-dev libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file desktop-file-utils dbus-daemon systemd libglib2.0-dev qt6-base-dev)
not_for_packaging=(clang-16 libclang-rt-16-dev libgtest-dev libgmock-dev libbenchmark-dev libglib2.0-dev qt6-base-dev)
# GNOME 43 headless and a real systemd user manager for the desktop tests
# (tests/gnome, tests/systemd): gnome-shell with gsd-media-keys, dconf's
# service and the gsettings tool, and the user bus a user manager starts.
# Tests only.
desktop_test_packages=(gnome-shell gnome-settings-daemon dconf-service dconf-gsettings-backend libglib2.0-bin
  dbus-user-session util-linux)
packages+=("${desktop_test_packages[@]}")
not_for_running+=("${desktop_test_packages[@]}")
not_for_packaging+=("${desktop_test_packages[@]}")

case "$mode" in
  "") skip=() ;;
  --run) skip=("${not_for_running[@]}") ;;
  --package) skip=("${not_for_packaging[@]}") ;;
  *) echo "usage: $0 [--run|--package]" >&2; exit 2 ;;
esac
if ((${#skip[@]})); then
  kept=()
  for package in "${packages[@]}"; do
    [[ " ${skip[*]} " == *" $package "* ]] || kept+=("$package")
  done
  packages=("${kept[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
