#!/usr/bin/env bash
# Installs what the benchmarks need beyond the project's own dependencies: a browser to compare
# against (Debian's chromium) and matplotlib for the report's plot. Only missing packages are
# installed. The tests never need these; only `make bench` runs this script.
set -euo pipefail

packages=(chromium python3-matplotlib)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing missing benchmark packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
