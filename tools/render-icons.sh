#!/bin/sh
# Renders the window icon's PNG sizes from its SVG drawing (needs rsvg-convert,
# Debian's librsvg2-bin). The PNGs are kept in the repository, so building
# never needs this; run it after changing the drawing.
set -eu
cd "$(dirname "$0")/../app/icons"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" vilkkula.svg -o "vilkkula-$size.png"
done
