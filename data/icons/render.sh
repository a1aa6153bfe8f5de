#!/bin/sh
# Renders the hicolor PNG sizes from the SVG (needs rsvg-convert, Debian
# package librsvg2-bin). The PNGs are kept in the repository so a build
# needs no renderer; run this after changing the SVG.
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" corvessa-printer-monitor.svg -o "corvessa-printer-monitor-$size.png"
done
