#!/bin/sh
# Pictures two windows on a virtual display (Xvfb) while the connection
# between them breaks and comes back, into OUT-DIR (reconnect-scenes/ unless
# given): 1-sending.png, 2-reconnecting.png, 3-resumed.png.
#
#   tools/reconnect-scenes.sh [BUILD-DIR [OUT-DIR]]
set -eu
# The windows never meet the machine's Avahi daemon (they would show
# themselves in the real network): a system bus where none listens.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vilkkula-scenes-bus
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target reconnect-scenes delay-proxy
if ! command -v Xvfb >/dev/null || ! command -v import >/dev/null; then
  apt-get install -y --no-install-recommends xvfb imagemagick
fi
work=$(mktemp -d)
display=:$(( $$ % 500 + 100 ))
Xvfb "$display" -screen 0 1320x560x24 -nolisten tcp &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tools/reconnect-scenes" "$build/bench/delay-proxy" "$work"
out=${2:-reconnect-scenes}
mkdir -p "$out"
cp "$work"/*.png "$out/"
ls "$out"/*.png
