#!/usr/bin/env bash
# Install benchmark (not a test, not run by CI). Prints medians and ratios (ours against by hand,
# above 1 means faster than by hand):
#   1. UnzipInstaller on a 1 GiB zip archive of mixed files against "unzip -q", and the peak
#      resident memory of UnzipInstaller for that archive and for one of 128 MiB (goals: at least
#      0.8 of unzip's speed, peak under 30 MB and flat in archive size);
#   2. UnzipInstaller of an update, an archive of 5,000 small files (0.2 to 20 KB) extracted over
#      an installed copy of the same tree so that every file is replaced, against "unzip -o -q"
#      over its own copy (goal: at least 1, with what was replaced kept until the end);
#   3. (root) mount plus unmount of a squashfs image through MountDiskImage, UnmountDiskImage and
#      the stand-ins against mount and umount by hand (goal: at least 0.8);
#   4. (root) a whole silent install job of an image holding a 512 MiB package, through the
#      blessed stand-in helper, against the same steps by hand: md5sum, mount, copy, tar, umount
#      (goal: at least 0.9).
# Needs about 6 GiB free below TMPDIR (default /tmp).
#
#   scripts/bench_install.sh [build-folder] [pairs] [sections]
# defaults: BUILD_DIR or build, 3 pairs (9 for the update), every section; sections is a list of
# extract, update, mount and job separated by commas.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib.sh"
build=$(build_folder "${1:-}")
pairs="${2:-3}"
sections=",${3:-extract,update,mount,job},"
want() { [[ $sections == *",$1,"* ]]; }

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
# Seconds since a time that now gave.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
# The medians of the arrays ours and theirs, into ours_median and theirs_median.
medians() {
  ours_median=$(printf '%s\n' "${ours[@]}" | median)
  theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
}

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

# 5,000 files of 0.2 to 20 KB (about 50 MiB) in 50 folders of a bundle, half random and half
# text, the same for every run.
make_small_tree() {
  python3 - "$1" <<'PY'
import os, random, sys
root = sys.argv[1]
generator = random.Random(5000)
for folder in range(50):
    path = os.path.join(root, "Product.app", "Contents", "Resources", "part%02d" % folder)
    os.makedirs(path)
    for index in range(100):
        size = generator.randint(200, 20 * 1024)
        if index % 2:
            data = generator.randbytes(size)
        else:
            data = ("line %d of file %d in folder %d\n" % (generator.randint(0, 99), index, folder)).encode() * size
            data = data[:size]
        with open(os.path.join(path, "file%03d.%s" % (index, "bin" if index % 2 else "txt")), "wb") as out:
            out.write(data)
PY
}

if want extract; then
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
    theirs+=("$(since "$began")")
  done
  rm -rf "$work/out"
  read -r _ small_peak <<<"$(measure unzip "$work/small.zip" "$work/out")"
  rm -rf "$work/out" "$work/small.zip" "$work/large.zip"
  medians
  large_peak=$(printf '%s\n' "${peaks[@]}" | median)
  echo "  UnzipInstaller median ${ours_median} s, unzip -q median ${theirs_median} s"
  echo "  speed ratio (unzip time / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.8"
  echo "  peak resident memory: $((large_peak / 1024)) MiB for the large archive, $((small_peak / 1024)) MiB for the small one   goal < 30 MB, flat"
  echo "  peak ratio large / small: $(awk -v a="$small_peak" -v b="$large_peak" 'BEGIN { printf "%.2f", b / a }')"
fi

if want update; then
  echo "== UnzipInstaller over an installed copy against unzip -o -q over its own copy"
  make_small_tree "$work/tree"
  (cd "$work/tree" && zip -r -q "$work/update.zip" .)
  echo "  archive: $(find "$work/tree" -type f | wc -l) files, $(du -m "$work/update.zip" | cut -f1) MiB"
  rm -rf "$work/tree"
  # The installed copies, one for each side, each replaced whole by every run.
  measure unzip "$work/update.zip" "$work/ours" >/dev/null
  unzip -q "$work/update.zip" -d "$work/theirs"
  ours=() theirs=()
  for pair in $(seq 1 $((pairs * 3))); do
    read -r seconds _ <<<"$(measure unzip "$work/update.zip" "$work/ours")"
    ours+=("$seconds")
    began=$(now)
    unzip -o -q "$work/update.zip" -d "$work/theirs"
    theirs+=("$(since "$began")")
  done
  left=$(find "$work/ours" -name '.unzip-kept-*' | wc -l)
  rm -rf "$work/ours" "$work/theirs" "$work/update.zip"
  medians
  echo "  over the installed copy: UnzipInstaller median ${ours_median} s, unzip -o -q median ${theirs_median} s ($((pairs * 3)) pairs)"
  echo "  ratio (unzip -o time / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 1"
  echo "  kept-aside folders left: $left"
fi

if ! want mount && ! want job; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "== mount and job benchmarks skipped: they need root"
  exit 0
fi

if want mount; then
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
    theirs+=("$(since "$began")")
  done
  medians
  echo "  stand-ins median ${ours_median} s, by hand median ${theirs_median} s"
  echo "  ratio (by hand / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.8"
fi

if want job; then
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
    theirs+=("$(since "$began")")
  done
  medians
  echo "  install job median ${ours_median} s, by hand median ${theirs_median} s"
  echo "  ratio (by hand / ours): $(ratio "$ours_median" "$theirs_median")   goal >= 0.9"
fi
