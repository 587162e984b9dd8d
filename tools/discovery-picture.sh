#!/bin/bash
# Pictures the window offering the senders it has found in the local network,
# into OUT (docs/discovery.png unless given): two computers in network
# namespaces (tests/discovery/nodes.sh), two vilkkula-cli senders on one, the
# window on the other on a virtual display (Xvfb) there. Needs root.
#
#   tools/discovery-picture.sh [BUILD-DIR [OUT]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$(realpath -m "${2:-$root/docs/discovery.png}")
cmake --build "$build" --target discovery-picture vilkkula-cli
if ! command -v Xvfb >/dev/null || ! command -v import >/dev/null; then
  apt-get install -y --no-install-recommends xvfb imagemagick
fi
. "$root/tests/discovery/nodes.sh"
nodes_init
cli=$build/cli/vilkkula-cli
node_start desk tyoasema 169.254.21.1
node_start laptop kannettava 169.254.21.2
node_dbus desk
node_dbus laptop
node_avahi desk laptop
head -c 100000 /dev/urandom >"$nodes_work/file.bin"
node_spawn laptop "$nodes_work/maija.log" "$cli" send "$nodes_work/file.bin" --keep-serving --name "Maijan kannettava"
node_spawn laptop "$nodes_work/pekka.log" "$cli" send "$nodes_work/file.bin" --keep-serving --port 2001 \
  --name "Pekan työasema"

# The window is the display's only one, at its top left corner.
display=$(($$ % 500 + 600))
node_spawn desk "$nodes_work/xvfb.log" Xvfb ":$display" -screen 0 519x500x24 -nolisten tcp
nodes_wait 10 test -e "/tmp/.X11-unix/X$display" || nodes_fail "Xvfb did not start: $(cat "$nodes_work/xvfb.log")"
node_spawn desk "$nodes_work/picture.log" env DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  "$build/tools/discovery-picture" 2
nodes_wait 30 grep -qx ready "$nodes_work/picture.log" ||
  nodes_fail "the window offered no senders: $(cat "$nodes_work/picture.log")"
mkdir -p "$(dirname "$out")"
node_run desk env DISPLAY=":$display" import -window root "$out"
echo "$out"
