#!/usr/bin/env bash
# Sets up the machine, builds, and runs the real updater application on this machine alone: a
# local nginx plays the resources server and offers version 2.1.0 of a small demo product
# ("Zandrel Demo", installed at 1.0.0 in a private install root); the "Auto Update" window
# downloads it, the stand-in install helper is blessed into a private helper folder and installs
# it, and the product is relaunched and prints its new version.
#
# The window opens on your display when DISPLAY is set and reachable; otherwise on a private Xvfb
# server, and a screenshot of it is saved as a PNG whose path is printed (DEMO_SCREENSHOT picks
# the path). Everything started is stopped and the temporary folder removed at the end. Run as
# root (blessing the helper needs it). SKIP_SETUP=1 skips the set-up, DEMO_NO_BUILD=1 the build,
# BUILD_DIR picks the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: blessing the install helper needs root; run it as root" >&2
  exit 1
fi
set_up_machine
build=$(build_folder)
if [ "${DEMO_NO_BUILD:-}" != 1 ]; then
  configure_build "$build" >/dev/null
  build_targets "$build" updater zandrel_install_helper zandrel_stub_product
fi
build=$(cd "$build" && pwd)
updater="$build/Updater.app/Contents/MacOS/updater"

demo=$(mktemp -d /tmp/zandrel-demo.XXXXXX)
chmod 755 "$demo"
nginx_pid= xvfb_pid= updater_pid=
cleanup() {
  stop_process "$updater_pid"
  # The helper the updater blessed runs as a job of its own; its pid file names it.
  if [ -f "$demo/helpers/com.Zandrel.InstallHelper.pid" ]; then
    helper_pid=$(cat "$demo/helpers/com.Zandrel.InstallHelper.pid")
    [ "$helper_pid" -gt 1 ] 2>/dev/null && kill "$helper_pid" 2>/dev/null || true
  fi
  stop_process "$xvfb_pid"
  stop_process "$nginx_pid"
  rm -f "/tmp/Zandrel/$package_name" "/tmp/Zandrel/$package_name.confirm"
  rm -rf "$demo"
}
package_name="ZandrelDemo-2.1.0-$$.pkg"
trap cleanup EXIT

sku=ZDEMO
app="Applications/Zandrel Demo.app"
make_product() { # root version
  mkdir -p "$1/$app/Contents/MacOS" "$1/$app/Contents/Resources"
  cat >"$1/$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.Zandrel.Demo</string>
  <key>CFBundleName</key><string>Zandrel Demo</string>
  <key>CFBundleVersion</key><string>$2</string>
</dict></plist>
PLIST
  install -m 0755 "$build/tools/zandrel_stub_product" "$1/$app/Contents/MacOS/zandrel-demo"
}

# Version 1.0.0 is installed; the server offers 2.1.0 as a package for the stand-in helper, with
# a little payload so that the download shows on the bar for a moment.
make_product "$demo/root" 1.0.0
make_product "$demo/stage" 2.1.0
head -c 1500000 /dev/urandom >"$demo/stage/$app/Contents/Resources/payload.bin"
mkdir -p "$demo/www/downloads"
tar --create --file "$demo/www/downloads/$package_name" --directory "$demo/stage" .
size=$(stat -c %s "$demo/www/downloads/$package_name")
md5=$(md5sum "$demo/www/downloads/$package_name" | cut -d' ' -f1)

source scripts/demo_server.sh
start_demo_server "location /downloads/ { limit_rate 600k; }"
[ -n "$nginx_pid" ] || { echo "demo: could not start nginx on loopback" >&2; exit 1; }

# The user's display when there is one that answers; else a private X server.
headless=
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  headless=1
  exec 9>"$demo/display"
  Xvfb -displayfd 9 -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 9>&-
  for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
  [ -s "$demo/display" ] || { echo "demo: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$demo/display")"
  echo "no display reachable: the window opens on a private Xvfb server ($DISPLAY)"
fi

echo "resources server: http://127.0.0.1:$port   install root: $demo/root"
echo "installed: Zandrel Demo $(sed -n 's:.*<key>CFBundleVersion</key><string>\(.*\)</string>.*:\1:p' "$demo/root/$app/Contents/Info.plist")"
product="$demo/root/$app/Contents/MacOS/zandrel-demo"
ZANDREL_XPC_SYSTEM_SERVICES="$demo/services" \
ZANDREL_PRIVILEGED_HELPER_DIR="$demo/helpers" \
ZANDREL_INSTALL_ROOT="$demo/root" \
ZANDREL_LAUNCHD_TIE_TO_PARENT=1 \
ZANDREL_STUB_STATUS=0 \
  "$updater" --product-sku "$sku" --server "http://127.0.0.1:$port" -- "$product" --from-updater &
updater_pid=$!

if [ -n "$headless" ]; then
  shot=${DEMO_SCREENSHOT:-$build/demo-window.png}
  mkdir -p "$(dirname "$shot")"
  # JUCE may replace the window right after mapping it: take the one still mapped a moment later.
  window= seen=
  for _ in $(seq 100); do
    # The title is stored as UTF-8, which "xwininfo -name" does not match: look in the tree.
    window=$(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Auto Update".*/\1/p' | tail -n 1 || true)
    if [ -n "$window" ] && [[ "$(xwininfo -id "$window" 2>/dev/null || true)" == *"Map State: IsViewable"* ]]; then
      [ "$window" = "$seen" ] && break
      seen=$window
    fi
    window=
    kill -0 "$updater_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$window" ]; then
    sleep 0.8 # let the bar fill a little
    if timeout 10 import -window "$window" "$shot" 2>/dev/null; then
      echo "screenshot of the window: $shot"
    else
      echo "demo: the screenshot could not be taken" >&2
    fi
  else
    echo "demo: the window did not appear" >&2
  fi
fi

# The updater replaces itself with the relaunched product, whose status is the process's. On a
# private server nobody can answer the window, so it gets two minutes.
if [ -n "$headless" ]; then
  for _ in $(seq 1200); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$updater_pid" 2>/dev/null; then
    echo "demo: the updater did not finish within two minutes; stopping it" >&2
    exit 1
  fi
fi
status=0
wait "$updater_pid" || status=$?
updater_pid=
echo "installed now: Zandrel Demo $(sed -n 's:.*<key>CFBundleVersion</key><string>\(.*\)</string>.*:\1:p' "$demo/root/$app/Contents/Info.plist")"
exit "$status"
