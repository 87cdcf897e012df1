#!/usr/bin/env bash
# Install benchmark (not a test, not run by CI). Prints medians and ratios (ours against by hand,
# above 1 means faster than by hand):
#   1. UnzipInstaller on a 1 GiB zip archive of mixed files against "unzip -q", and the peak
#      resident memory of UnzipInstaller for that archive and for one of 128 MiB (goals: at least
#      0.8 of unzip's speed, peak under 30 MB and flat in archive size);
#   2. (root) mount plus unmount of a squashfs image through MountDiskImage, UnmountDiskImage and
#      the stand-ins against mount and umount by hand (goal: at least 0.8);
#   3. (root) a whole silent install job of an image holding a 512 MiB package, through the
#      blessed stand-in helper, against the same steps by hand: md5sum, mount, copy, tar, umount
#      (goal: at least 0.9).
# Needs about 6 GiB free below TMPDIR (default /tmp).
#
#   scripts/bench_install.sh [build-folder] [pairs]   defaults: BUILD_DIR or build, 3 pairs
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib.sh"
build=$(build_folder "${1:-}")
pairs="${2:-3}"

configure_build "$build" >/dev/null
build_targets "$build" bench_install zandrel_install_helper zandrel_hdiutil_standin zandrel_umount_standin \
  zandrel_open_standin >/dev/null
bench="$build/tests/bench/bench_install"
bundle="$build/Updater.app"

work="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-bench-install.XXXXXX")"
helper_pid_file="$work/helpers/com.Zandrel.InstallHelper.pid"
cleanup() {
  # Only what this script made: its mounts, the helper it blessed, its folder.
  for point in "$work"/root/Volumes/* "$work"/manual-mount; do
    if [ -e "$point" ] && mountpoint -q "$point"; then umount "$point" || true; fi
  done
  if [ -f "$helper_pid_file" ]; then kill "$(cat "$helper_pid_file")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Runs bench_install; its last line holds "<seconds> <peak-kib>" (the tools it runs may print
# before it). Fails the script when the operation failed.
measure() {
  local output
  output="$("$bench" "$@")"
  tail -n 1 <<<"$output"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

# Files of many sizes, random (incompressible) and text (compressible), about size MiB in all.
make_mixed() {
  local folder="$1" mib="$2" index=0 made=0 size
  mkdir -p "$folder/small"
  for index in $(seq 1 500); do head -c 4096 /dev/urandom >"$folder/small/file$index.bin"; done
  index=0
  while [ "$made" -lt "$mib" ]; do
    size=$(((index % 4 + 1) * 8))
    if [ $((index % 3)) -eq 2 ]; then
      # yes ends by SIGPIPE once head has enough: not a failure.
      (yes "a line of text in file $index of the mixed installer" || true) | head -c $((size << 20)) \
        >"$folder/text$index.txt"
    else
      head -c $((size << 20)) /dev/urandom >"$folder/data$index.bin"
    fi
    made=$((made + size))
    index=$((index + 1))
  done
}

echo "== UnzipInstaller against unzip -q"
make_mixed "$work/zip-large" 1560
make_mixed "$work/zip-small" 128
(cd "$work/zip-large" && zip -r -q "$work/large.zip" .)
(cd "$work/zip-small" && zip -r -q "$work/small.zip" .)
rm -rf "$work/zip-large" "$work/zip-small"
echo "  archive sizes: $(du -m "$work/large.zip" | cut -f1) MiB and $(du -m "$work/small.zip" | cut -f1) MiB"
ours=() theirs=() peaks=()
for pair in $(seq 1 "$pairs"); do
  rm -rf "$work/out"
  read -r seconds peak <<<"$(measure unzip "$work/large.zip" "$work/out")"
  ours+=("$seconds") peaks+=("$peak")
  rm -rf "$work/out"
  began=$(now)
  unzip -q "$work/large.zip" -d "$work/out"
  theirs+=("$(awk -v a="$began" -v b="$(now)" 'BEGIN { print b - a }')")
done
rm -rf "$work/out"
read -r _ small_peak <<<"$(measure unzip "$work/small.zip" "$work/out")"
rm -rf "$work/out" "$work/small.zip" "$work/large.zip"
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
large_peak=$(printf '%s\n' "${peaks[@]}" | median)
echo "  UnzipInstaller median ${ours_median} s, unzip -q median ${theirs_median} s"
echo "  speed ratio (unzip time / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.8"
echo "  peak resident memory: $((large_peak / 1024)) MiB for the large archive, $((small_peak / 1024)) MiB for the small one   goal < 30 MB, flat"
echo "  peak ratio large / small: $(awk -v a="$small_peak" -v b="$large_peak" 'BEGIN { printf "%.2f", b / a }')"

if [ "$(id -u)" -ne 0 ]; then
  echo "== mount and job benchmarks skipped: they need root"
  exit 0
fi

echo "== mount and unmount through the stand-ins against mount and umount by hand"
export ZANDREL_TOOL_STANDINS="$bundle/Contents/Helpers"
mkdir -p "$work/image" "$work/root/Volumes"
make_mixed "$work/image" 64
mksquashfs "$work/image" "$work/mount.dmg" -quiet -noappend -no-progress
ours=() theirs=()
for pair in $(seq 1 $((pairs * 5))); do
  read -r seconds _ <<<"$(measure mount "$work/mount.dmg" "$work/root/Volumes/updatemanager")"
  ours+=("$seconds")
  began=$(now)
  mkdir "$work/manual-mount"
  mount -t squashfs -o loop,ro,nosuid,nodev "$work/mount.dmg" "$work/manual-mount"
  umount "$work/manual-mount"
  rmdir "$work/manual-mount"
  theirs+=("$(awk -v a="$began" -v b="$(now)" 'BEGIN { print b - a }')")
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
echo "  stand-ins median ${ours_median} s, by hand median ${theirs_median} s"
echo "  ratio (by hand / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.8"

echo "== silent install job of an image with a package against the same steps by hand"
rm -rf "$work/image" "$work/mount.dmg"
mkdir -p "$work/stage/Applications/Bench.app" "$work/image" "$work/services" "$work/helpers" "$work/manual-root" \
  "$work/private"
make_mixed "$work/stage/Applications/Bench.app" 512
tar --create --file "$work/image/Bench.pkg" --directory "$work/stage" .
rm -rf "$work/stage"
mkdir -p "$work/downloads"
mksquashfs "$work/image" "$work/downloads/Bench.dmg" -quiet -noappend -no-progress
rm -rf "$work/image"
export ZANDREL_XPC_SYSTEM_SERVICES="$work/services" ZANDREL_PRIVILEGED_HELPER_DIR="$work/helpers" \
  ZANDREL_INSTALL_ROOT="$work/root" ZANDREL_MAIN_BUNDLE="$bundle" HOME="$work"
# A first job blesses the helper; it is not timed.
measure job "$work/downloads/Bench.dmg" >/dev/null
ours=() theirs=()
for pair in $(seq 1 "$pairs"); do
  rm -rf "$work/root/Applications"
  read -r seconds _ <<<"$(measure job "$work/downloads/Bench.dmg")"
  ours+=("$seconds")
  rm -rf "$work/manual-root/Applications"
  began=$(now)
  md5sum "$work/downloads/Bench.dmg" >/dev/null
  mkdir "$work/manual-mount"
  mount -t squashfs -o loop,ro,nosuid,nodev "$work/downloads/Bench.dmg" "$work/manual-mount"
  cp "$work/manual-mount/Bench.pkg" "$work/private/Bench.pkg"
  tar --extract --no-same-owner --no-overwrite-dir --file "$work/private/Bench.pkg" --directory "$work/manual-root"
  umount "$work/manual-mount"
  rmdir "$work/manual-mount"
  rm -f "$work/private/Bench.pkg"
  theirs+=("$(awk -v a="$began" -v b="$(now)" 'BEGIN { print b - a }')")
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
echo "  install job median ${ours_median} s, by hand median ${theirs_median} s"
echo "  ratio (by hand / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.9"
