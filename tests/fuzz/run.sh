#!/usr/bin/env bash
# Builds the fuzz targets with Debian's clang and runs each for a set time (FUZZ_SECONDS, 60 by
# default). Corpora grow under build/fuzz/corpus; a crash leaves its input in build/fuzz/ and
# fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-60}

"$here/install.sh"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out"

for target in page_call_fuzz check_command_fuzz; do
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    cp -n "$here/seeds/$target"/* "$corpus/" 2>/dev/null || true
    echo "fuzz: $target for ${seconds}s"
    (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=200000 -print_final_stats=1 \
        -artifact_prefix="$out/$target-" "$corpus")
done
