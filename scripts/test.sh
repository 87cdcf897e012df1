#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# BUILD_DIR picks the build folder (default: build); JOBS the parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

# Fuzz targets (clang) run for a bounded number of inputs.
if [ -x scripts/fuzz.sh ]; then
  FUZZ_RUNS=${FUZZ_RUNS:-20000} bash scripts/fuzz.sh
fi

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
