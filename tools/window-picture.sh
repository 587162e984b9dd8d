#!/bin/sh
# Draws the window headless: as it opens into docs/window.png, and with
# "received" after a file it sent to itself into docs/window-received.png.
# Sets up, builds the drawing tool and runs it on Qt's offscreen platform.
# "received" needs root: the window runs in namespaces of its own, as a
# computer "tyoasema" at 169.254.21.1 with its user's home in /home/maija,
# so that nothing of this machine shows.
#
#   tools/window-picture.sh [received]
set -eu
cd "$(dirname "$0")/.."
# The window does not look for senders in the real network as it is drawn.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vilkkula-picture-bus
./tools/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target window-picture
mkdir -p docs
if [ "${1:-}" != received ]; then
  QT_QPA_PLATFORM=offscreen ./build/tools/window-picture docs/window.png
  echo "docs/window.png"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '127.0.0.1 localhost\n169.254.21.1 tyoasema\n' >"$work/hosts"
# A resolver that answers nothing: the window asks the machine's nothing.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
out=$(pwd)/docs/window-received.png
unshare --net --mount --uts --propagation private sh -c '
  set -e
  ip link set lo up
  ip link add vk0 type veth peer name vk1
  ip address add 169.254.21.1/16 dev vk0
  ip link set vk0 up
  ip link set vk1 up
  hostname tyoasema
  mount --bind "$1/hosts" /etc/hosts
  mount --bind "$1/resolv.conf" /etc/resolv.conf
  mount -t tmpfs -o mode=0755 vilkkula-home /home
  QT_QPA_PLATFORM=offscreen VILKKULA_CODE=482913 ./build/tools/window-picture --received /home/maija "$2"
' picture "$work" "$out"
echo "docs/window-received.png"
