#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing, so a machine that has them all is left alone (and needs no root).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config procps
  nlohmann-json3-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libsystemd-dev libcli11-dev
  libxcb1-dev
  xvfb xauth xdotool x11-utils x11-xkb-utils x11-xserver-utils
  clang-16 libclang-rt-16-dev
)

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
