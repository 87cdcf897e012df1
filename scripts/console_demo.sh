#!/usr/bin/env bash
# The console demo: drives the update subsystems directly (tools/demo/UpdateDemo.cpp), without the
# window. Sets up the machine, builds, and walks one product through an update on this machine alone:
# a local nginx plays the resources server, the stand-in install helper is blessed into a private
# helper folder and installs into a private install root. Nothing outside a temporary folder is
# touched; everything started is stopped at the end. Run as root (blessing the helper needs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

set_up_machine
build=$(build_folder)
if [ "${DEMO_NO_BUILD:-}" != 1 ]; then
  configure_build "$build" >/dev/null
  build_targets "$build" zandrel_update_demo zandrel_install_helper
fi

demo=$(mktemp -d /tmp/zandrel-demo.XXXXXX)
chmod 755 "$demo"
nginx_pid=
cleanup() {
  stop_process "$nginx_pid"
  rm -rf "$demo"
}
trap cleanup EXIT

sku=ZDEMO
app="Applications/Zandrel Demo.app"
make_bundle() { # folder version
  mkdir -p "$1/Contents"
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.Zandrel.Demo</string>
  <key>CFBundleVersion</key><string>$2</string>
</dict></plist>
PLIST
}

# Version 1.0.0 is installed; the server offers 2.1.0 as a package for the stand-in helper.
make_bundle "$demo/root/$app" 1.0.0
make_bundle "$demo/stage/$app" 2.1.0
mkdir -p "$demo/www/downloads"
package_name=ZandrelDemo-2.1.0.pkg
package="$demo/www/downloads/$package_name"
tar --create --file "$package" --directory "$demo/stage" .
size=$(stat -c %s "$package")
md5=$(md5sum "$package" | cut -d' ' -f1)

cat >"$demo/scanner.json" <<JSON
{"version": "1", "scanner": [{"sku": "$sku", "name": "Zandrel Demo",
  "rules": [{"file": "$demo/root/$app"}]}]}
JSON

source scripts/demo_server.sh
start_demo_server
[ -n "$nginx_pid" ] || { echo "could not start nginx on loopback" >&2; exit 1; }

# The updater itself loads no log settings; the demo shows the install channel's lines.
printf 'LogInRelease 1\nLogOutputColors 0\ninstall info\n' >"$demo/log.conf"

echo "resources server: http://127.0.0.1:$port   install root: $demo/root"
ZANDREL_XPC_SYSTEM_SERVICES="$demo/services" \
ZANDREL_PRIVILEGED_HELPER_DIR="$demo/helpers" \
ZANDREL_INSTALL_ROOT="$demo/root" \
ZANDREL_LAUNCHD_TIE_TO_PARENT=1 \
  "$build/Updater.app/Contents/MacOS/updater-demo" \
    --server "http://127.0.0.1:$port" --product-sku "$sku" \
    --scanner "$demo/scanner.json" --download-folder "$demo/Zandrel" --log "$demo/log.conf"
