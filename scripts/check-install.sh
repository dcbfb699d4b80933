#!/usr/bin/env bash
# Installs the control library into a scratch prefix and builds a tiny main
# application against it twice: with find_package and with pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S tests/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" g++ -o "$work/consumer-pc" tests/consumer/consumer.cpp \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs UlvoZuvavControl)
"$work/consumer-pc"
echo "install check: find_package and pkg-config consumers built and ran"
