#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are missing,
# so that a fresh machine can build, bundle, run and test without manual steps. Given package
# names, it installs those instead (the benchmarks' and fuzz targets' own set-up use that).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev
  libbrotli-dev brotli libgtest-dev
  python3 ffmpeg
  # the console service's HTTP server; property-based tests of its API
  python3-aiohttp python3-hypothesis
  # xxh64, xxh3 and xxh128 hashes of offloads
  python3-xxhash
  # the shared library of several stations: the database server (its tests start
  # their own), and its client with a connection pool
  postgresql python3-psycopg python3-psycopg-pool
  # H.264 and AAC playback of review proxies in the web engine: demuxers (good),
  # the H.264 parser (bad) and the decoders (libav).
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # xmllint, for the service tests' check of hash lists against the standard's schemas;
  # e2fsprogs and mount, for the drives the service tests make and mount
  libxml2-utils e2fsprogs mount
  # offload reports printed to PDF; the service tests read them back (pdftotext) and
  # picture their first page (pdftoppm)
  weasyprint poppler-utils
  # a desktop notification server on the end-to-end tests' private session bus
  dunst dbus-daemon
  xvfb xauth xdotool imagemagick openbox x11-utils
  librsvg2-bin icnsutils
  fonts-dejavu-core
  dpkg-dev desktop-file-utils appstream
)
if [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
