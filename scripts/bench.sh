#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds Release with the
# benchmarks, runs every measurement in one run, prints the performance table
# (medians, 99th percentiles, ratios) and writes docs/performance.md and
# docs/press-latency.png.
#
#   scripts/bench.sh                     full run (about three minutes with the build)
#   scripts/bench.sh --quick             fewer samples, a 15-second idle window
#   scripts/bench.sh --build-dir DIR     build in DIR instead of build-bench/
#
# The raw results (Google Benchmark JSON, one sample file per figure) stay in
# a directory named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
build=build-bench
while (($#)); do
  case "$1" in
    --quick) quick=1; shift ;;
    --build-dir) build="$2"; shift 2 ;;
    --build-dir=*) build="${1#*=}"; shift ;;
    *) echo "usage: $0 [--quick] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

# Absolute: sxhkd runs the stand-in application through a shell whose working
# directory is not ours.
build=$(realpath -m "$build")

scripts/setup.sh

# What only the benchmarks need: the peer they are compared with and a plotter.
extra=()
dpkg-query -W -f='${Status}' sxhkd 2>/dev/null | grep -q 'install ok installed' || extra+=(sxhkd)
if ! command -v gnuplot >/dev/null 2>&1; then extra+=(gnuplot-nox); fi
if ((${#extra[@]})); then
  echo "Installing: ${extra[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null
fi

configure=(-DCMAKE_BUILD_TYPE=Release -DULVO_ZUVAV_BUILD_BENCHMARKS=ON)
# A fresh benchmark build needs no tests; an existing build keeps its choice.
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-DULVO_ZUVAV_BUILD_TESTS=OFF)
cmake -S . -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" --target benchmarks

bench="$build/bench"
launcher="$build/bundle/Ulvo Zuvav.app/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/Contents/Linux/Ulvo_Zuvav_Launcher"
results=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-zuvav-bench-results.XXXXXX")

micro_flags=()
if ((quick)); then
  idle_seconds=15; repetitions=3; presses=60; stops=12; launches=20
  micro_flags+=(--quick)
  command="scripts/bench.sh --quick"
else
  idle_seconds=60; repetitions=9; presses=200; stops=40; launches=100
  command="scripts/bench.sh"
fi

# An idle process wakes for nothing, busy machine or not, so the idle window
# runs while everything else is measured.
echo "Idle probe: ${idle_seconds} s in the background" >&2
"$bench/ulvo-zuvav-e2e-bench" idle --seconds "$idle_seconds" --out "$results/idle.txt" \
  --launcher "launcher=$launcher" --launcher "launcher-shared-libstdc++=$bench/Ulvo_Zuvav_Launcher_shared_libstdcxx" &
idle_pid=$!
trap 'kill "$idle_pid" 2>/dev/null || true' EXIT

echo "Microbenchmarks: store, change signal, JSON forms, against the C floor" >&2
"$bench/ulvo-zuvav-microbench" "${micro_flags[@]}" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/microbench.json" --benchmark_out_format=json >"$results/microbench.txt"

echo "Press latency: ${presses} presses each, ours and sxhkd" >&2
"$bench/ulvo-zuvav-e2e-bench" press --bundle "$build/bundle/Ulvo Zuvav.app" --samples "$presses" --out "$results"

echo "Stop handshake and start-up: ${stops} launcher runs" >&2
"$bench/ulvo-zuvav-e2e-bench" stop --launcher "$launcher" --samples "$stops" --out "$results"

echo "Press that starts the application: ${launches} cold and warm presses at 70, 500 and 2,000 processes" >&2
"$bench/ulvo-zuvav-e2e-bench" launch --bundle "$build/bundle/Ulvo Zuvav.app" --stand-in "$bench/ulvo-zuvav-stand-in-app" \
  --processes 70,500,2000 --samples "$launches" --out "$results"
# The same under a user manager's cgroup layout, which the harness makes
# itself where no systemd --user runs: that needs a writable cgroup v2
# hierarchy, so root.
if [[ $(id -u) == 0 ]] && grep -qw cgroup2 /proc/mounts; then
  echo "The same with the user manager's cgroup layout (app.slice)" >&2
  "$bench/ulvo-zuvav-e2e-bench" launch --bundle "$build/bundle/Ulvo Zuvav.app" --stand-in "$bench/ulvo-zuvav-stand-in-app" \
    --processes 70,500,2000 --samples "$launches" --app-slice yes --out "$results"
else
  echo "Skipped the user manager's cgroup layout: making cgroups needs root and cgroup v2" >&2
fi

# Its floor: the toggle enqueued, then the stand-in spawned, by a plain C
# program.
"$bench/ulvo-zuvav-floor" launch "$bench/ulvo-zuvav-stand-in-app" 50 >"$results/launch-floor.txt"

wait "$idle_pid"
trap - EXIT

mkdir -p docs
"$bench/ulvo-zuvav-bench-report" --results "$results" --markdown docs/performance.md --command "$command"

gnuplot <<EOF
set terminal pngcairo size 900,520 font ",11"
set output "docs/press-latency.png"
set title "Key press until the main application's side sees it (${presses} presses each)"
set xlabel "latency after the XTEST press (ms, log scale)"
set ylabel "fraction of presses"
set logscale x
set grid
set key bottom right
set yrange [0:1]
plot "$results/press-cdf-ours-visible.dat" using 1:2 with steps lw 2 title "launcher: toggle file visible", \
     "$results/press-cdf-ours-drained.dat" using 1:2 with steps lw 2 title "launcher: drained by the peer", \
     "$results/press-cdf-sxhkd.dat" using 1:2 with steps lw 2 title "sxhkd: touch file visible"
EOF

echo "Wrote docs/performance.md and docs/press-latency.png; raw results in $results" >&2

# --- Wayland desktops ---------------------------------------------------------------
# Its own section and page: the launcher on real sway and KDE Plasma sessions
# (press latency against each desktop's own reference, idle memory and
# wake-ups per back end). Built with the tests, whose sessions it shares, in
# a build directory of its own.
wayland_build="${build}-wayland"
cmake -S . -B "$wayland_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULVO_ZUVAV_BUILD_BENCHMARKS=ON \
  -DULVO_ZUVAV_BUILD_TESTS=ON >/dev/null
cmake --build "$wayland_build" --target ulvo-zuvav-wayland-bench
if ((quick)); then wayland_samples=20; wayland_idle=5; else wayland_samples=100; wayland_idle=15; fi
echo "Wayland: ${wayland_samples} presses per row on sway and KDE Plasma, ${wayland_idle} s idle per back end" >&2
"$wayland_build/bench/ulvo-zuvav-wayland-bench" --bundle "$wayland_build/bundle/Ulvo Zuvav.app" \
  --samples "$wayland_samples" --idle-seconds "$wayland_idle" --out docs/performance-wayland.md --command "$command"
