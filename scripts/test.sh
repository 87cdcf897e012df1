#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# BUILD_DIR picks the build folder (default: build); JOBS the parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

set_up_machine

# The structure and layout checks take seconds; a failure is reported again at the end, after the
# tests have run.
failed_checks=()
bash scripts/check_structure.sh || failed_checks+=(structure)
bash scripts/check_format.sh || failed_checks+=(format)

build=$(build_folder)
jobs=$(build_jobs)
configure_build "$build"
build_targets "$build"

# Fuzz targets (clang) run for a bounded number of inputs.
if [ -x scripts/fuzz.sh ]; then
  FUZZ_RUNS=${FUZZ_RUNS:-20000} bash scripts/fuzz.sh
fi

cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
if [ ${#failed_checks[@]} -gt 0 ]; then
  echo "test.sh: failed checks: ${failed_checks[*]} (scripts/check_<name>.sh; their findings are above the build)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
