#!/usr/bin/env bash
# Builds the fuzz targets with Debian's clang and runs each for a set time (FUZZ_SECONDS, 60 by
# default). Corpora grow under build/fuzz/corpus; a crash leaves its input in build/fuzz/ and
# fails the run. Then the console service's HTTP API under generated requests, for
# HTTP_FUZZ_SECONDS (600 by default; the test suite runs it for two minutes).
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

echo "fuzz: console service HTTP API for ${HTTP_FUZZ_SECONDS:-600}s"
(cd "$root/tests/service" && QUENMAR_FUZZ_SECONDS="${HTTP_FUZZ_SECONDS:-600}" /usr/bin/python3 -m unittest -v fuzz_http)
