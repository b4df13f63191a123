#!/usr/bin/python3
"""The offload of this checkout against the offload of another checkout of the
console (an older commit, say), and both against `cp`, in the same run.

A change to the copy engine is judged here before it is kept: on a shared machine
the throughput of one run says little, the same offloads in turns of one run say
more. Each offload runs in a process of its own, importing the service of its
checkout; the order of the turns rotates from round to round as in
footage_bench.py (a run leaves a virtual disk slower for the one after it), so use a
multiple of three rounds. Offloads are timed, hashed and proved as footage_bench.py
times them, with the processor time per GB of each side.

    git worktree add /tmp/older main
    /usr/bin/python3 tests/bench/offload_compare.py --other /tmp/older --destinations 3
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))

import footage_bench  # noqa: E402


def offload_once(checkout, source, dests, db):
    """(seconds, processor seconds) of one offload by the service of `checkout`."""
    for d in dests:
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
    program = (
        "import json, resource, sys\n"
        f"sys.path.insert(0, {str(Path(checkout) / 'tests' / 'bench')!r})\n"
        "import footage_bench as bench\n"
        "from pathlib import Path\n"
        "from station import store\n"
        f"db = {str(db)!r}\n"
        "store.prove_database(db)\n"
        "cpu = bench.cpu_seconds(resource.RUSAGE_SELF)\n"
        f"seconds = bench.time_offload(Path({str(source)!r}), [Path(d) for d in {[str(d) for d in dests]!r}], db)\n"
        "print(json.dumps([seconds, bench.cpu_seconds(resource.RUSAGE_SELF) - cpu]))\n")
    out = subprocess.run([sys.executable, "-c", program], check=True, capture_output=True, text=True).stdout
    return tuple(json.loads(out.splitlines()[-1]))


def cp_once(source, dests):
    for d in dests:
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
    cpu = footage_bench.cpu_seconds(resource.RUSAGE_CHILDREN)
    seconds = footage_bench.time_cp(source, [d / source.name for d in dests])
    return seconds, footage_bench.cpu_seconds(resource.RUSAGE_CHILDREN) - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", type=Path, required=True, help="the other checkout")
    parser.add_argument("--destinations", type=int, default=1)
    parser.add_argument("--memory", action="store_true", help="between folders in memory (/dev/shm)")
    parser.add_argument("--megabytes", type=int, default=512)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()

    base = Path("/dev/shm") if args.memory else ROOT / "build"
    base.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="offload-compare-", dir=base))
    try:
        source = work / "card" / "A001"
        size = footage_bench.make_source(source, args.megabytes, args.files)
        dests = [work / f"d{i}" for i in range(args.destinations)]
        turns = {
            "cp": lambda: cp_once(source, dests),
            "this": lambda: offload_once(ROOT, source, dests, work / "this.db"),
            "other": lambda: offload_once(args.other.resolve(), source, dests, work / "other.db"),
        }
        rates = {name: [] for name in turns}
        cpu = {name: [] for name in turns}
        order = list(turns)
        for round_number in range(args.rounds):
            shift = round_number % len(order)
            for name in order[shift:] + order[:shift]:
                seconds, cpu_seconds = turns[name]()
                rates[name].append(size / seconds)
                cpu[name].append(cpu_seconds / (size / 1e9))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    where = "in memory" if args.memory else "on disk"
    print(f"offload compare: {size / 1e6:.0f} MB in {args.files} files to {args.destinations} "
          f"destination(s) {where}, {args.rounds} rounds")
    cp = statistics.median(rates["cp"])
    for name, label in (("cp", "cp, one after other"), ("this", f"offload of {ROOT}"),
                        ("other", f"offload of {args.other}")):
        print(f"  {label}: {footage_bench.spread(rates[name], 1e-6)} MB/s "
              f"= {statistics.median(rates[name]) / cp:.0%} of cp, {footage_bench.spread(cpu[name])} CPU s/GB")


if __name__ == "__main__":
    main()
