#!/usr/bin/env bash
# Download benchmark (not a test, not run by CI): BackgroundDownloader with its MD5 check against
# curl plus md5sum on a 1 GiB file from nginx on loopback, over HTTP and over HTTPS (a certificate
# of a CA made at run time, trusted by the downloader through SSL_CERT_FILE and by curl through
# --cacert), ComputeFileMd5 against md5sum, and the peak resident memory of a download for 256 MiB
# and 1 GiB. Prints medians and ratios.
# Needs about 3 GiB free below TMPDIR (default /tmp).
#
#   scripts/bench_download.sh [build-folder] [pairs]   defaults: BUILD_DIR or build, 5 pairs (at least 5)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib.sh"
build=$(build_folder "${1:-}")
pairs="${2:-5}"

# SKIP_BUILD=1 runs a build folder as it is, such as the build from before a change, side by side.
if [ "${SKIP_BUILD:-}" != 1 ]; then
  configure_build "$build" >/dev/null
  build_targets "$build" bench_download
fi
"$build/tests/bench/bench_download" --pairs "$pairs"
