#!/usr/bin/env bash
# Regenerates the application icons from quenmar.svg:
#   32x32.png, 128x128.png, 128x128@2x.png (256 px) and icon.icns.
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and ImageMagick.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
svg="$here/quenmar.svg"
# The real ImageMagick, not whatever a wrapper earlier on PATH may be called.
magick=/usr/bin/convert

for tool in rsvg-convert png2icns "$magick"; do
  command -v "$tool" >/dev/null || { echo "make-icons.sh: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

render() {  # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" -o "$work/raw.png"
  # Always 8-bit RGBA (PNG colour type 6), stripped of timestamps so that
  # regenerating gives byte-identical files.
  "$magick" "$work/raw.png" -depth 8 -strip -define png:exclude-chunks=date,time \
    PNG32:"$2"
}

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"

# The icns carries the sizes that have classic icns slots.
for size in 16 32 128 256 512; do
  render "$size" "$work/icon_$size.png"
done
png2icns "$here/icon.icns" "$work"/icon_{16,32,128,256,512}.png >/dev/null

echo "icons written to $here"
