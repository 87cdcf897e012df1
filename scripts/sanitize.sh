#!/usr/bin/env bash
# Builds the update-manager, install and network suites with AddressSanitizer (and
# UndefinedBehaviorSanitizer) and with ThreadSanitizer, each in a build folder of its own, and runs
# them; the network suite holds the stop that another thread calls while a transfer runs. Not part
# of CI: it takes a while. Prints each sanitizer's test count (and failed tests), then one verdict
# line per sanitizer, and exits non-zero when any suite failed.
#
#   bash scripts/sanitize.sh [asan|tsan|all]      (default: all)
#
# SANITIZE_BUILD_ROOT is the folder that gets build-asan/ and build-tsan/ (default: the repository);
# JOBS the build and test parallelism (default: the number of processors).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

which=${1:-all}
build_root=${SANITIZE_BUILD_ROOT:-$root}
jobs=$(build_jobs)
targets=(updatemanager_tests updatemanager_mount_tests install_tests install_mount_tests
  network_tests)
labels='^(updatemanager|install|network)$'

run_one() {
  local name=$1 flags=$2
  local build="$build_root/build-$name"
  echo "== $name: configuring $build"
  # The logs live in the build folder, which the repository ignores.
  mkdir -p "$build"
  configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_BUILD_GUI=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    >"$build/sanitize-configure.log" 2>&1 ||
    { echo "$name: configure failed (see $build/sanitize-configure.log)"; return 1; }
  local present=()
  for target in "${targets[@]}"; do
    if cmake --build "$build" --target help 2>/dev/null | grep -q "^$target:"; then
      present+=("$target")
    fi
  done
  echo "== $name: building ${present[*]}"
  build_targets "$build" "${present[@]}" >"$build/sanitize-build.log" 2>&1 ||
    { echo "$name: build failed (see $build/sanitize-build.log)"; return 1; }
  echo "== $name: running"
  # A sanitizer report fails the test that caused it.
  local prefix=()
  # ThreadSanitizer cannot map its shadow memory under a high ASLR entropy; without randomisation
  # it can.
  if [ "$name" = tsan ] && command -v setarch >/dev/null; then
    prefix=(setarch "$(uname -m)" -R)
  fi
  (cd "$build" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${prefix[@]}" ctest -L "$labels" -j "$jobs" --timeout 900 --output-on-failure \
    >"$build/sanitize-test.log" 2>&1)
  local status=$?
  # The count line, and the failed tests listed below it.
  sed -n '/tests passed, /,$p' "$build/sanitize-test.log" | grep -v -e '^$' -e 'sec\*proc' \
    -e '^Label Time' -e '^Total Test time' | sed "s/^/$name: /"
  return $status
}

status=0
results=()
if [ "$which" = asan ] || [ "$which" = all ]; then
  if run_one asan "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"; then
    results+=("asan: passed")
  else
    results+=("asan: FAILED"); status=1
  fi
fi
if [ "$which" = tsan ] || [ "$which" = all ]; then
  if run_one tsan "-fsanitize=thread -fno-omit-frame-pointer"; then
    results+=("tsan: passed")
  else
    results+=("tsan: FAILED"); status=1
  fi
fi
printf '%s\n' "${results[@]}"
exit $status
