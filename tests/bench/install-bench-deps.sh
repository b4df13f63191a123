#!/usr/bin/env bash
# Installs what the benchmarks need beyond the project's own dependencies: a browser to compare
# against (Debian's chromium) and matplotlib for the report's plot. Only missing packages are
# installed. The tests never need these; only `make bench` runs this script.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/install-deps.sh" chromium python3-matplotlib
