#!/usr/bin/env bash
# Builds the Debian package from an assembled bundle:
#
#   package-deb.sh APP_DIR OUT_DIR
#
# The bundle goes to /opt/quenmar/Quenmar.app, the command `quenmar` on PATH is a link to its
# executable, and the desktop entry, the icons (hicolor, at their sizes) and the AppStream
# metadata go where the desktop looks for them. Depends is worked out by dpkg-shlibdeps from the
# libraries the executable links, plus python3 and ffmpeg, which the bundle links to. The desktop
# entry and the metadata are validated before the package is built. Prints the package's path.
set -euo pipefail

app=${1:?usage: package-deb.sh APP_DIR OUT_DIR}
out=${2:?usage: package-deb.sh APP_DIR OUT_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
id=com.vorlane.shell
name=quenmar
maintainer=${QUENMAR_MAINTAINER:-"Quenmar maintainers <quenmar@vorlane.invalid>"}

for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli strip python3; do
  command -v "$tool" >/dev/null || { echo "package-deb: $tool is missing; run \`make deps\`" >&2; exit 1; }
done
if [ ! -x "$app/Contents/MacOS/vorlane_shell" ]; then
  echo "package-deb: $app is not an assembled bundle; run \`make bundle\`" >&2
  exit 1
fi

version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' \
  "$root/config/shell.json")
arch=$(dpkg --print-architecture)
# The release date of the metadata is the date of the commit built, so that a rebuild of the same
# commit gives the same package.
date=$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%F)

work=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
pkg="$work/$name"
share="$pkg/usr/share"
bundle="$pkg/opt/quenmar/Quenmar.app"
exe="$bundle/Contents/MacOS/vorlane_shell"

mkdir -p "$pkg/DEBIAN" "$pkg/opt/quenmar" "$pkg/usr/bin" "$share/applications" "$share/metainfo"
cp -a "$app" "$bundle"
find "$bundle" -name __pycache__ -prune -exec rm -rf {} +
strip --strip-unneeded "$exe"
ln -s "/opt/quenmar/Quenmar.app/Contents/MacOS/vorlane_shell" "$pkg/usr/bin/$name"

for icon in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${icon%%:*}
  mkdir -p "$share/icons/hicolor/$size/apps"
  cp "$root/icons/${icon#*:}" "$share/icons/hicolor/$size/apps/$id.png"
done
mkdir -p "$share/icons/hicolor/scalable/apps"
cp "$root/icons/quenmar.svg" "$share/icons/hicolor/scalable/apps/$id.svg"

cp "$root/packaging/$id.desktop" "$share/applications/$id.desktop"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$root/packaging/$id.metainfo.xml" \
  >"$share/metainfo/$id.metainfo.xml"
desktop-file-validate "$share/applications/$id.desktop"
appstreamcli validate --no-net --pedantic "$share/metainfo/$id.metainfo.xml" >"$work/appstream.log" \
  || { cat "$work/appstream.log" >&2; exit 1; }

# dpkg-shlibdeps reads a source package's debian/control; a minimal one beside the tree will do.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -e"$exe" 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p') \
  || { cat "$work/shlibdeps.log" >&2; exit 1; }
if [ -z "$shlibs" ]; then
  echo "package-deb: dpkg-shlibdeps found no libraries for $exe" >&2
  cat "$work/shlibdeps.log" >&2
  exit 1
fi

chmod -R u+rwX,go+rX,go-w "$pkg"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, python3, python3-aiohttp, python3-xxhash, python3-psycopg, python3-psycopg-pool, ffmpeg, weasyprint
Section: video
Priority: optional
Description: operator console for footage
 Quenmar shows the local footage console in a desktop window: footage is
 added and ingested, reviewed, delivered, handed off and kept in a library.
 It starts the console service with its window and stops it when it quits.
CONTROL

mkdir -p "$out"
deb="$(cd "$out" && pwd)/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$pkg" "$deb" >/dev/null
echo "$deb"
