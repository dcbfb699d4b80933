#!/usr/bin/env bash
# Installs the control library into a scratch prefix and builds main
# applications against it: with find_package (a C++-only project, with and
# without embedded entitlements, and a C-only project), with pkg-config (with
# the installed entitlements generator), and checks that misusing
# ulvo_zuvav_embed_entitlements or ulvo_zuvav_add_main_application stops the
# configuration. A product's own main application (examples/product-main-app)
# gets its bundle in its build tree, with the installed launcher nested
# inside: that launcher, run on a private Xvfb, starts the product's build on
# a press. Then the other examples in examples/ are built and run against the
# same prefix (scripts/check-examples.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT
fail() { echo "install check: $*" >&2; exit 1; }
wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT (20 s at most)
  for _ in $(seq 400); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "--- $1:" >&2; cat "$1" >&2 || true
  fail "timed out waiting for \"$2\" in $1"
}

cmake --install "$build" --prefix "$prefix" >/dev/null

# Consumers get only the package's own headers: the JSON library stays private.
if grep -rl 'nlohmann' "$prefix/include"; then fail "an installed header includes nlohmann/json"; fi
[[ -f "$prefix/share/UlvoZuvavControl/Ulvo_Zuvav.entitlements" ]] || fail "the entitlements are not installed"

# The entitled programs resolve the group container under HOME and watch the
# change signal in XDG_RUNTIME_DIR: both private to this check.
mkdir -m 0700 "$work/home" "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"

cmake -S tests/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer-entitled"

cmake -S tests/consumer/c-only -B "$work/c-only" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/c-only" >/dev/null
"$work/c-only/c-consumer" | grep -qF '"Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav"' ||
  fail "the C-only consumer does not carry the main application's entitlements"

# Misuse fails at configure time, with a message naming the problem.
misuse() {
  local name=$1 call=$2 expected=$3
  mkdir -p "$work/misuse-$name"
  cat >"$work/misuse-$name/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(misuse CXX)
find_package(UlvoZuvavControl 1 REQUIRED)
file(WRITE \${CMAKE_BINARY_DIR}/main.cpp "int main() { return 0; }\n")
file(WRITE \${CMAKE_BINARY_DIR}/broken.entitlements "not json")
add_executable(app \${CMAKE_BINARY_DIR}/main.cpp)
$call
CMAKE
  if cmake -S "$work/misuse-$name" -B "$work/misuse-$name/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/misuse-$name.log" 2>&1; then
    fail "ulvo_zuvav_embed_entitlements accepted: $call"
  fi
  # CMake wraps its messages: compare with the white space folded.
  tr -s ' \n' '  ' <"$work/misuse-$name.log" | grep -qF -- "$expected" || { cat "$work/misuse-$name.log" >&2; fail "no clear message for: $call"; }
}
misuse no-target 'ulvo_zuvav_embed_entitlements(no-such-app)' 'there is no target "no-such-app"'
misuse no-file 'ulvo_zuvav_embed_entitlements(app /nonexistent/app.entitlements)' \
  'the entitlements file /nonexistent/app.entitlements does not exist'
misuse not-json 'ulvo_zuvav_embed_entitlements(app ${CMAKE_BINARY_DIR}/broken.entitlements)' 'is not a JSON object'
misuse twice 'ulvo_zuvav_embed_entitlements(app)
ulvo_zuvav_embed_entitlements(app)' 'already embeds'

misuse no-identifier 'ulvo_zuvav_add_main_application(app)' 'IDENTIFIER must be a reverse-DNS name'
misuse not-an-executable 'add_library(lib STATIC ${CMAKE_BINARY_DIR}/main.cpp)
ulvo_zuvav_add_main_application(lib IDENTIFIER com.example.lib)' 'is not an executable built here'

# A product's own main application: the bundle in its build tree has the
# manifest naming it, and the installed launcher nested four levels inside.
cmake -S examples/product-main-app -B "$work/product" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/product" >/dev/null
bundle="$work/product/bundle/Ulvo Zuvav.app"
grep -qx 'X-Bundle-Identifier=com.example.notes' "$bundle/Contents/Info.desktop" || fail "the product's manifest"
grep -qx 'X-Bundle-Executable=Contents/Linux/example-notes' "$bundle/Contents/Info.desktop" || fail "the product's manifest"
[[ -x "$bundle/Contents/Linux/example-notes" ]] || fail "the product's executable is not in its bundle"
[[ -x "$bundle/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher" ]] ||
  fail "the installed launcher is not nested in the product's bundle"
# The build tree's bundle works: its launcher, on a private X server in a
# home of its own, starts this build of the product on a press. The product's
# identifier is its own, so no other copy of a main application counts.
echo "==> examples/product-main-app: a press starts the build tree's bundle" >&2
(
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
  export HOME="$work/product-home" XDG_RUNTIME_DIR="$work/product-run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  unset WAYLAND_DISPLAY SWAYSOCK XDG_STATE_HOME
  mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  timeout 300 Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 3>"$work/display" &
  pids+=($!)
  for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
  [[ -s "$work/display" ]] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  timeout 120 "$bundle/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher" \
    2>"$work/product-launcher.log" &
  launcher=$!
  pids+=("$launcher")
  wait_for "$work/product-launcher.log" "Global shortcut registered"
  timeout 20 xdotool key super+shift+space
  wait_for "$work/product-launcher.log" "Exact app launch completed"
  wait_for "$HOME/.local/state/example-notes/messages" toggle
  product=$(pgrep -u "$(id -u)" -f "^$bundle/Contents/Linux/example-notes\$" | head -n1) ||
    fail "the press did not start the product's build"
  kill -TERM "$product" "$launcher"
  status=0
  wait "$launcher" || status=$?
  [[ $status -eq 0 ]] || { cat "$work/product-launcher.log" >&2; fail "the product's launcher exited with $status"; }
)
DESTDIR="$work/product-root" cmake --install "$work/product" --prefix /usr >/dev/null
[[ -x "$work/product-root/usr/lib/ulvo-zuvav/Ulvo Zuvav.app/Contents/Linux/example-notes" ]] ||
  fail "the product does not install its executable where the launcher looks"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
g++ -o "$work/consumer-pc" tests/consumer/consumer.cpp $(pkg-config --cflags --libs UlvoZuvavControl)
"$work/consumer-pc"
# The pkg-config way to entitlements: the installed generator, by default with
# the installed document the .pc file names.
[[ -f "$(pkg-config --variable=entitlements UlvoZuvavControl)" ]] || fail "the .pc file names no entitlements"
"$(pkg-config --variable=embed_entitlements UlvoZuvavControl)" >"$work/entitlements.c"
cc -c -o "$work/entitlements.o" "$work/entitlements.c"
g++ -o "$work/consumer-entitled-pc" tests/consumer/consumer-entitled.cpp "$work/entitlements.o" \
  $(pkg-config --cflags --libs UlvoZuvavControl)
"$work/consumer-entitled-pc"
if "$(pkg-config --variable=embed_entitlements UlvoZuvavControl)" /nonexistent >/dev/null 2>"$work/gen.err"; then
  fail "the generator accepted a missing file"
fi
grep -qF 'does not exist' "$work/gen.err" || fail "the generator did not say the file is missing"
# It answers like a program: help and version on standard output with status
# 0, an unknown option or a second file a usage error (2), never read as a
# file name.
generator=$(pkg-config --variable=embed_entitlements UlvoZuvavControl)
"$generator" --help | grep -q '^Usage: ulvo-zuvav-embed-entitlements' || fail "the generator's --help"
[[ "$("$generator" --version)" == "ulvo-zuvav-embed-entitlements "[0-9]* ]] || fail "the generator's --version"
for arguments in "--bogus" "a b"; do
  status=0
  # shellcheck disable=SC2086 # two words on purpose
  "$generator" $arguments >/dev/null 2>"$work/gen.err" || status=$?
  [[ $status -eq 2 ]] && grep -q '^Usage:' "$work/gen.err" || fail "the generator took '$arguments' (status $status)"
done

if [[ -x scripts/check-examples.sh ]]; then scripts/check-examples.sh "$build" "$prefix"; fi
echo "install check: find_package (C++, C) and pkg-config consumers built and ran; misuse refused; a product's bundle launched on a press"
