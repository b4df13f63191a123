#!/usr/bin/env bash
# Installs what the fuzz targets need: Debian's clang with libFuzzer and the sanitizer runtimes.
# Clang 19 is the first of Debian's that reads the C++23 library headers shellkit uses.
set -euo pipefail

exec "$(dirname "$0")/../../scripts/install-deps.sh" clang-19 libclang-rt-19-dev nlohmann-json3-dev \
    libbrotli-dev cmake ninja-build
