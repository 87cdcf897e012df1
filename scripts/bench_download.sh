#!/usr/bin/env bash
# Download benchmark (not a test, not run by CI): BackgroundDownloader with its MD5 check against
# curl plus md5sum on a 1 GiB file from nginx on loopback, ComputeFileMd5 against md5sum, and the
# peak resident memory of a download for 256 MiB and 1 GiB. Prints medians and ratios.
# Needs about 3 GiB free below TMPDIR (default /tmp).
#
#   scripts/bench_download.sh [build-folder] [pairs]     defaults: build-bench, 5 pairs (at least 5)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"
pairs="${2:-5}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j4 --target bench_download
"$build/tests/bench/bench_download" --pairs "$pairs"
