#!/bin/sh
# Set up, build and start the Vilkkula window.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target vilkkula vilkkula-cli
exec ./build/app/vilkkula
