#!/usr/bin/env bash
# Assembles an application bundle:
#
#   assemble-bundle.sh EXECUTABLE APP_DIR
#
# APP_DIR/Contents/MacOS/vorlane_shell, Contents/Info.plist, and Contents/Resources with the
# console service, the Python runtime and FFmpeg pair (on Linux, links to the system's), the
# terminology document, the icons and the entitlements.
set -euo pipefail

exe=$1
app=$2
root=$(cd "$(dirname "$0")/.." && pwd)

system_tool() {
  local name=$1
  for candidate in "/usr/bin/$name" "$(command -v "$name" || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "assemble-bundle: $name is not installed" >&2
  exit 1
}

contents="$app/Contents"
resources="$contents/Resources"
rm -rf "$app"
mkdir -p "$contents/MacOS" "$resources/vendor/python-runtime/bin" "$resources/vendor/ffmpeg-bin" \
  "$resources/docs" "$resources/icons"

cp "$exe" "$contents/MacOS/vorlane_shell"
cp "$root/config/Info.plist" "$contents/Info.plist"
cp "$root/config/entitlements.plist" "$resources/entitlements.plist"
cp -R "$root/pipeline" "$resources/pipeline"
find "$resources/pipeline" -name __pycache__ -prune -exec rm -rf {} +
ln -s "$(system_tool python3)" "$resources/vendor/python-runtime/bin/python3"
ln -s "$(system_tool ffmpeg)" "$resources/vendor/ffmpeg-bin/ffmpeg"
ln -s "$(system_tool ffprobe)" "$resources/vendor/ffmpeg-bin/ffprobe"
cp "$root/docs/terminology.md" "$resources/docs/terminology.md"
cp "$root"/icons/32x32.png "$root"/icons/128x128.png "$root"/icons/128x128@2x.png "$resources/icons/"
cp "$root/icons/icon.icns" "$resources/icon.icns"
