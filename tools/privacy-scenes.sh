#!/bin/sh
# Pictures Vilkkula windows on a virtual display (Xvfb) as their users meet
# privacy, into OUT-DIR (privacy-scenes/ unless given): 1-code-box.png,
# 2-private.png, 3-not-private.png, 4-paired-refused.png, 5-clear-text.png.
#
#   tools/privacy-scenes.sh [BUILD-DIR [OUT-DIR]]
set -eu
# The windows never meet the machine's Avahi daemon (they would show
# themselves in the real network): a system bus where none listens.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vilkkula-scenes-bus
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target privacy-scenes
if ! command -v Xvfb >/dev/null || ! command -v import >/dev/null; then
  apt-get install -y --no-install-recommends xvfb imagemagick
fi
work=$(mktemp -d)
# Pairs made here are forgotten with the pictures' folder.
export XDG_DATA_HOME="$work/data"
display=:$(( $$ % 500 + 100 ))
Xvfb "$display" -screen 0 1320x560x24 -nolisten tcp &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tools/privacy-scenes" "$work"
out=${2:-privacy-scenes}
mkdir -p "$out"
cp "$work"/*.png "$out/"
ls "$out"/*.png
