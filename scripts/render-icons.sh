#!/usr/bin/env bash
# Renders the program's icon (frontend/public/icons/parlova.svg) to the PNG sizes that
# desktops ask for. The PNGs are kept in the repository; run this after changing the drawing.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/frontend/public/icons"
for size in 16 24 32 48 64 128 256 512; do
  gdk-pixbuf-thumbnailer -s "$size" "$dir/parlova.svg" "$dir/parlova-$size.png"
done
