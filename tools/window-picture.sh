#!/bin/sh
# Draws the window as it opens into docs/window.png, headless: sets up,
# builds the drawing tool and runs it on Qt's offscreen platform.
set -eu
cd "$(dirname "$0")/.."
# The window does not look for senders in the real network as it is drawn.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vilkkula-picture-bus
./tools/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target window-picture
mkdir -p docs
QT_QPA_PLATFORM=offscreen ./build/tools/window-picture docs/window.png
echo "docs/window.png"
