#!/usr/bin/env bash
# Installs what the fuzz targets need: Debian's clang with libFuzzer and the sanitizer runtimes.
# Clang 19 is the first of Debian's that reads the C++23 library headers shellkit uses.
set -euo pipefail

packages=(clang-19 libclang-rt-19-dev nlohmann-json3-dev libbrotli-dev cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing missing packages: ${missing[*]}"
sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
