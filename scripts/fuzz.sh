#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang build of their own and runs each over its seed corpus
# (tests/fuzz/corpus/<name>, with tests/fuzz/<name>.dict when present) for FUZZ_RUNS inputs (default 20000); fails on a crash, a leak or a
# time-out. FUZZ_BUILD_DIR picks the build folder (default: build-fuzz), JOBS the parallelism
# (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

# A clang build of its own: it cannot share the folder of the default build.
build=$(build_folder "${FUZZ_BUILD_DIR:-build-fuzz}")
runs=${FUZZ_RUNS:-20000}
# Coverage instrumentation for the libraries; the fuzz targets themselves link libFuzzer.
instrument="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"

configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
  -DZANDREL_BUILD_FUZZERS=ON -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_GUI=OFF >/dev/null

targets=(description version zip http helper confirm plist)
build_targets "$build" "${targets[@]/%/_fuzzer}"

# New inputs go to a scratch folder, never into the committed corpus; crash inputs into the build.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "fuzz: ${target}_fuzzer, $runs inputs"
  # Absolute paths throughout: a target may change its working folder when it starts.
  options=(-runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/${target}-")
  if [ -f "tests/fuzz/$target.dict" ]; then
    options+=(-dict="$root/tests/fuzz/$target.dict")
  fi
  "$build/tests/fuzz/${target}_fuzzer" "${options[@]}" \
    "$scratch/$target" "$root/tests/fuzz/corpus/$target" 2>"$scratch/$target.log" || {
    tail -n 60 "$scratch/$target.log"
    echo "fuzz: ${target}_fuzzer failed; the input is in $artifacts" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done' "$scratch/$target.log" || true
done
