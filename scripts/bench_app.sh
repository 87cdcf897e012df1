#!/usr/bin/env bash
# Benchmarks of the updater application under a private Xvfb server (figures and ratios, not a
# test): the time from the resources server's answer to the window being mapped (goal < 0.5 s);
# the CPU the window uses while a download waits on a stalled server and while "Install failed."
# waits for the user, against a minimal JUCE window with a 50 ms timer built with the same
# libraries (goal: within 1.1 times that floor); the peak resident memory of a 1 MiB and a 1 GiB
# update (goal: within 2 MB of each other). The measurements that bless the install helper need root.
#   bash scripts/bench_app.sh [build] [map|cpu|memory]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh
build=$(build_folder "${1:-}")
shift || true
# SKIP_BUILD=1 runs a build folder as it is, such as the build from before a change, side by side.
if [ "${SKIP_BUILD:-}" != 1 ]; then
  configure_build "$build" >/dev/null
  build_targets "$build" updater_app_bench updater_floor_window
fi
"$build/tests/bench/updater_app_bench" "$build/tests/bench/updater_floor_window" "$@"
