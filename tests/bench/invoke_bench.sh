#!/bin/sh
# The page-command round trip on the GTK backend, on a virtual display of its own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
exec "$here/../shellkit/gtk/with-display.sh" "$build/tests/bench/invoke_bench"
